// Trees with many more entries than the mount may hold descriptors for. The
// open-file limit of 128 gives the supervisor a budget of 32 node
// descriptors, while the kernel comes to know hundreds of nodes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fsaudit/harness.h"

namespace boxwarden::fsaudit::testing {
namespace {

constexpr const char* kSmallLimit = "ulimit -n 128";

// tree DIR FOLDERS FILES: FOLDERS folders of FILES files, each file holding
// its own name below DIR. wait_for_changes: until the staging side is done.
constexpr const char* kTree = R"sh(
export LC_ALL=C
tree() {
  mkdir $1
  i=0
  while [ $i -lt $2 ]; do
    mkdir $1/d$i
    j=0
    while [ $j -lt $3 ]; do echo d$i/f$j > $1/d$i/f$j; j=$((j+1)); done
    i=$((i+1))
  done
}
wait_for_changes() {
  i=0; while [ ! -e /mnt/w/changed ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done
}
)sh";

// Runs `agent` on one grant under the small limit. Once the agent wrote
// "ready" through the mount, the staging side runs `changes` (in which $s
// is the staging folder) and leaves "changed" for the agent to wait for.
Outcome runWithStagingChanges(Box& box, bool kernelIo, const char* agent,
                              const std::string& changes) {
    AgentRun run;
    run.kernelIo = kernelIo;
    run.grants = {{"g0", "/mnt/w"}};
    run.agent = std::string(kTree) + agent;
    run.before = fmt::format(
        "{}\ns={}\n"
        "( i=0; while [ ! -e $s/ready ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
        "{}\ntouch $s/changed ) &",
        kSmallLimit, box.path("g0"), changes);
    return box.run(run);
}

constexpr int kFolders = 40;
constexpr int kFiles = 16;

// Built through the mount and beside it in a plain folder, then listed,
// read, moved across folders and removed through the mount.
constexpr const char* kWholeTree = R"sh(
d=/mnt/w
native=$(mktemp -d)
tree $d/t 40 16
tree $native/t 40 16
(cd $d && find t | sort) > $native/find.mount
(cd $native && find t | sort) > $native/find.native
cmp -s $native/find.mount $native/find.native && echo find=same
(cd $d && ls -R t) > $native/ls.mount
(cd $native && ls -R t) > $native/ls.native
cmp -s $native/ls.mount $native/ls.native && echo ls=same
i=0
while [ $i -lt 40 ]; do
  j=0
  while [ $j -lt 16 ]; do
    read line < $d/t/d$i/f$j
    [ "$line" = "d$i/f$j" ] || echo "bad content in d$i/f$j: $line"
    j=$((j+1))
  done
  i=$((i+1))
done
i=0
while [ $i -lt 40 ]; do
  j=0
  while [ $j -lt 16 ]; do mv $d/t/d$i/f$j $d/t/d$(( (i + 1) % 40 ))/g$j; j=$((j+1)); done
  i=$((i+1))
done
i=0
while [ $i -lt 40 ]; do
  j=0
  while [ $j -lt 16 ]; do [ -f $d/t/d$i/g$j ] || echo "missing d$i/g$j"; j=$((j+1)); done
  i=$((i+1))
done
# Relative names start at the working folder, whose descriptor the walk
# made the mount close.
(cd $d/t/d3 && ls -lR $d/t > /dev/null && cat g0 g15)
rm -r $d/t && echo removed
ls -A $d
rm -rf $native
)sh";

TEST_P(AuditedMountIo, TreeFarBeyondTheDescriptorBudgetKeepsEveryEventExact) {
    Box box;
    AgentRun run;
    run.kernelIo = GetParam();
    run.grants = {{"g0", "/mnt/w"}};
    run.agent = std::string(kTree) + kWholeTree;
    run.before = kSmallLimit;
    const Outcome o = box.run(run);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "find=same\nls=same\nd2/f0\nd2/f15\nremoved\n");

    const std::string t = "/mnt/w/t";
    std::vector<Seen> want = {{"mkdir", t, "", "ok"}};
    for (int i = 0; i < kFolders; ++i) {
        want.push_back({"mkdir", fmt::format("{}/d{}", t, i), "", "ok"});
        for (int j = 0; j < kFiles; ++j)
            want.push_back({"create", fmt::format("{}/d{}/f{}", t, i, j), "", "ok"});
    }
    for (int i = 0; i < kFolders; ++i) {
        for (int j = 0; j < kFiles; ++j)
            want.push_back({"open_r", fmt::format("{}/d{}/f{}", t, i, j), "", "ok"});
    }
    for (int i = 0; i < kFolders; ++i) {
        for (int j = 0; j < kFiles; ++j) {
            want.push_back({"rename", fmt::format("{}/d{}/f{}", t, i, j),
                            fmt::format("{}/d{}/g{}", t, (i + 1) % kFolders, j), "ok"});
        }
    }
    for (const char* name : {"g0", "g15"})
        want.push_back({"open_r", fmt::format("{}/d3/{}", t, name), "", "ok"});
    // rm -r removes in the order the folders list their entries: compared
    // as a set.
    std::vector<Seen> removals;
    for (int i = 0; i < kFolders; ++i) {
        removals.push_back({"rmdir", fmt::format("{}/d{}", t, i), "", "ok"});
        for (int j = 0; j < kFiles; ++j)
            removals.push_back({"unlink", fmt::format("{}/d{}/g{}", t, i, j), "", "ok"});
    }
    removals.push_back({"rmdir", t, "", "ok"});

    const auto events = decodeAll(o.events);
    std::vector<Seen> got = seen(events);
    ASSERT_EQ(got.size(), want.size() + removals.size());
    std::vector<Seen> gotRemovals(got.begin() + static_cast<std::ptrdiff_t>(want.size()),
                                  got.end());
    got.resize(want.size());
    EXPECT_EQ(got, want);
    std::sort(gotRemovals.begin(), gotRemovals.end());
    std::sort(removals.begin(), removals.end());
    EXPECT_EQ(gotRemovals, removals);
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i].Seq, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(o.mountsLeft, 0);
}

// While the agent holds files open or looked up and works inside a folder,
// the staging side renames and replaces them and moves the folder away;
// then the agent walks the whole tree while holding more files open than
// the mount has descriptors for, so the mount has to let go of descriptors
// of nodes that the kernel still uses before the agent looks again.
constexpr const char* kStagingChanges = R"sh(
d=/mnt/w
tree $d/t 8 40
echo old-victim > $d/victim
echo old-looked > $d/looked
echo unlinked > $d/doomed
exec 3< $d/victim
exec 4< $d/doomed
rm $d/doomed
stat -c %s $d/looked > /dev/null
ln $d/t/d0/f1 $d/hard
mkdir $d/t/work
cd $d/t/work
# More files held open than the mount has descriptors for: it has to close
# some that the kernel still uses.
tail -f $d/t/d1/* > /dev/null 2>&1 &
holder=$!
echo ready > $d/ready
wait_for_changes
ls -lR $d/t > /dev/null
echo "paths: $(readlink /proc/self/fd/3) $(readlink /proc/self/cwd)"
echo "open: $(cat <&3)"
echo "open stat: $(stat -L -c %s /proc/self/fd/3)"
echo "by name: $(cat $d/victim)"
echo "moved: $(cat $d/victim.moved)"
echo "replaced: $(cat $d/looked) $(stat -c %s $d/looked)"
echo "removed but open: $(cat <&4) $(stat -L -c %s /proc/self/fd/4)"
echo "hard link: $(cat $d/hard)"
echo here > here && echo "created in the moved folder"
kill $holder
)sh";

TEST_P(AuditedMountIo, StagingSideChangesLeaveTheAgentWithTheRightFiles) {
    Box box;
    const Outcome o = runWithStagingChanges(
        box, GetParam(), kStagingChanges,
        "mv $s/victim $s/victim.moved && echo new-victim-is-longer > $s/victim\n"
        "echo new-looked-is-longer > $s/looked.tmp && mv $s/looked.tmp $s/looked\n"
        "mv $s/t/work $s/moved-work");
    const std::string s = box.path("g0");
    ASSERT_EQ(o.status, 0) << o.err;
    // The paths as the agent knew them: the mount does not make the kernel
    // drop a name that is in use.
    EXPECT_EQ(o.out,
              "paths: /mnt/w/victim /mnt/w/t/work\n"
              "open: old-victim\n"
              "open stat: 11\n"
              "by name: new-victim-is-longer\n"
              "moved: old-victim\n"
              "replaced: new-looked-is-longer 21\n"
              "removed but open: unlinked 9\n"
              "hard link: d0/f1\n"
              "created in the moved folder\n");
    EXPECT_EQ(slurp(s + "/moved-work/here"), "here\n");
    EXPECT_EQ(o.mountsLeft, 0);
}

// A folder that the staging side replaces while the agent works in it,
// among more folders in use than the mount has descriptors for: once the
// mount had to close the folder's descriptor, its name leads to another
// folder, and the agent's relative names are stale rather than landing there.
constexpr const char* kFolderReplaced = R"sh(
d=/mnt/w
tree $d/t 40 1
mkdir $d/other $d/other/work
cd $d/other/work
echo ready > $d/ready
wait_for_changes
# Each of these holds a folder as its working directory.
i=0
while [ $i -lt 40 ]; do (cd $d/t/d$i && exec sleep 30) & pids="$pids $!"; i=$((i+1)); done
ls -lR $d/t > /dev/null
echo x > here || echo refused
kill $pids
wait
)sh";

TEST_P(AuditedMountIo, FolderReplacedOnTheStagingSideIsStaleNeverAnother) {
    Box box;
    const Outcome o = runWithStagingChanges(
        box, GetParam(), kFolderReplaced,
        "mv $s/other/work $s/other/moved && mkdir $s/other/work && chown 1000:1000 "
        "$s/other/work");
    const std::string s = box.path("g0");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "refused\n");
    EXPECT_NE(o.err.find("Stale file handle"), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(s + "/other/work/here"));
    EXPECT_FALSE(std::filesystem::exists(s + "/other/moved/here"));
    EXPECT_EQ(o.mountsLeft, 0);
}

}  // namespace
}  // namespace boxwarden::fsaudit::testing
