// When the event file cannot take another line, the trail blocks: audited
// operations fail with EIO, everything else goes on, and the supervisor says
// so once.
#include <gtest/gtest.h>

#include <filesystem>

#include "fsaudit/harness.h"

namespace boxwarden::fsaudit::testing {
namespace {

// Four writers race into the full file, so several writes fail at once.
constexpr const char* kAgent = R"(
d=/mnt/w
exec 3< $d/readme
for w in 1 2 3 4; do
  ( i=0; while [ $i -lt 400 ]; do mkdir $d/w$w-$i 2>/dev/null || break; i=$((i+1)); done ) &
done
wait
if mkdir $d/after 2>/dev/null; then echo mkdir=ok; else echo mkdir=refused; fi
if mkreg $d/made 644 2>/dev/null; then echo mknod=ok; else echo mknod=refused; fi
mkfifo $d/fifo && echo fifo=ok
cat <&3
if cat $d/readme >/dev/null 2>&1; then echo open=ok; else echo open=refused; fi
ls $d >/dev/null && echo list=ok
chmod 600 $d/readme && echo chmod=ok
)";

constexpr const char* kFailure = "\r\nboxwarden: the filesystem audit trail cannot be written (";
constexpr const char* kFailureEnd = "); the granted folders refuse every further operation\r\n";

TEST(AuditedMount, FullEventFileBlocksTheTrailOnce) {
    Box box;
    AgentRun run;
    run.grants = {{"g0", "/mnt/w"}};
    run.agent = std::string(kMkreg) + kAgent;
    run.runSize = "16k";
    std::filesystem::create_directories(box.path("g0"));
    box.write("g0/readme", "still readable\n");
    const Outcome o = box.run(run);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "mkdir=refused\nmknod=refused\nfifo=ok\nstill readable\nopen=refused\nlist=ok\n"
              "chmod=ok\n");
    EXPECT_FALSE(std::filesystem::exists(box.path("g0/after")));
    EXPECT_FALSE(std::filesystem::exists(box.path("g0/made")));

    const std::size_t first = o.err.find(kFailure);
    ASSERT_NE(first, std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(kFailure, first + 1), std::string::npos) << "reported more than once:\n"
                                                                  << o.err;
    EXPECT_NE(o.err.find(kFailureEnd, first), std::string::npos) << o.err;
    EXPECT_GT(o.events.size(), 8000u);
    EXPECT_EQ(o.mountsLeft, 0);
}

}  // namespace
}  // namespace boxwarden::fsaudit::testing
