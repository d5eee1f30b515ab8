// How the mount's requests are served: one that hangs in the staging folder
// holds up no other, and a mount with nothing to do takes no processor time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "fsaudit/harness.h"

namespace boxwarden::fsaudit::testing {
namespace {

// Holds a read lease on the staging file `held`: the mount's open of it for
// writing then waits in the kernel until the lease is given up, which this
// does once the agent asks (or after 20 s). It marks when the lease is held
// and when the kernel asked for it back, so the agent knows that the open
// is waiting.
constexpr const char* kLeaseHolder = R"sh(
perl -e '
  my $s = $ARGV[0];
  sub mark { open(my $m, ">", "$s/$_[0]") or die; close $m }
  $SIG{IO} = sub { mark("breaking") };
  sysopen(my $f, "/run/boxwarden/g0/held", 0) or die "open: $!";
  fcntl($f, 1024, 0) or die "lease: $!";  # F_SETLEASE, F_RDLCK
  mark("leased");
  for (1 .. 400) { last if -e "$s/release"; select(undef, undef, undef, 0.05) }
  fcntl($f, 1024, 2);  # F_UNLCK
' "$SHARED" &
)sh";

constexpr const char* kAgent = R"sh(
until [ -e "$SHARED/leased" ]; do sleep 0.02; done
( echo written >/mnt/a/held; echo "write done" >>"$SHARED/log" ) &
until [ -e "$SHARED/breaking" ]; do sleep 0.02; done
# The write's open now waits on the lease; none of these may wait for it.
ls /mnt/a >/dev/null && echo listed >>"$SHARED/log"
cat /mnt/a/other >>"$SHARED/log"
echo made >/mnt/a/new && echo "made new" >>"$SHARED/log"
touch "$SHARED/release"
wait
cat "$SHARED/log" /mnt/a/held
)sh";

TEST(AuditedMount, RequestWaitingInTheStagingFolderHoldsUpNoOther) {
    Box box;
    const std::string shared = box.path("shared");
    std::filesystem::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    std::filesystem::create_directories(box.path("g0"));
    box.write("g0/held", "held\n", 0666);
    box.write("g0/other", "other\n", 0644);
    ASSERT_EQ(::chmod(box.path("g0").c_str(), 0777), 0);

    AgentRun run;
    run.grants = {{"g0", "/mnt/a"}};
    run.before = "SHARED=" + shared + "\n" + kLeaseHolder;
    run.agent = "SHARED=" + shared + "\n" + kAgent;
    const Outcome o = box.run(run);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "listed\nother\nmade new\nwrite done\nwritten\n");
}

// The supervisor's processor time, in clock ticks, while the agent sleeps
// right after using the mount.
constexpr const char* kIdleAgent = R"sh(
ticks() { awk '{ print $14 + $15 }' /proc/$PPID/stat; }
for i in 1 2 3 4 5 6 7 8; do echo $i >/mnt/a/f$i; cat /mnt/a/f$i >/dev/null; done
ls -lR /mnt/a >/dev/null
before=$(ticks)
sleep 1
echo $(( $(ticks) - before ))
)sh";

TEST(AuditedMount, MountWithNothingToDoTakesNoProcessorTime) {
    Box box;
    AgentRun run;
    run.grants = {{"g0", "/mnt/a"}};
    run.agent = kIdleAgent;
    const Outcome o = box.run(run);
    ASSERT_EQ(o.status, 0) << o.err;
    // A serving thread that never sleeps takes the whole second (100 ticks).
    EXPECT_LE(std::atoi(o.out.c_str()), 5) << o.out;
}

// Removed files are let go of by another thread of the mount (their last
// close frees them); all of them, and beyond what may wait at a time.
constexpr const char* kRemovingAgent = R"sh(
fds() { ls /proc/$PPID/fd | wc -l; }
before=$(fds)
mkdir /mnt/a/t
for i in $(seq 1 120); do head -c 65536 /dev/zero >/mnt/a/t/f$i; done
rm -r /mnt/a/t
for i in $(seq 1 100); do [ "$(fds)" -le "$before" ] && break; sleep 0.05; done
echo "$before $(fds)"
)sh";

TEST_P(AuditedMountIo, RemovedFilesLeaveNoDescriptorBehind) {
    Box box;
    AgentRun run;
    run.kernelIo = GetParam();
    run.rootAgent = true;  // to count the supervisor's descriptors
    run.grants = {{"g0", "/mnt/a"}};
    // A budget of 32 node descriptors, of which 8 may wait to be closed.
    run.before = "ulimit -n 128";
    run.agent = kRemovingAgent;
    const Outcome o = box.run(run);
    ASSERT_EQ(o.status, 0) << o.err;
    int before = -1;
    int after = -2;
    std::istringstream(o.out) >> before >> after;
    EXPECT_EQ(after, before) << o.out;
}

}  // namespace
}  // namespace boxwarden::fsaudit::testing
