// The event lines of a real agent's operations on real audited mounts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <tuple>

#include "audit/event_line.h"
#include "fsaudit/harness.h"

namespace boxwarden::fsaudit::testing {
namespace {

// The same operations on a "full" and a "metadata" grant, then on a
// read-only one.
constexpr const char* kAgent = R"(
ops() {
  d=$1
  echo hi > $d/a
  cat $d/a > /dev/null
  echo more >> $d/a
  cat $d/missing 2>/dev/null
  mkdir $d/sub
  mv $d/a $d/sub/b
  cat $d/sub/b
  ln -s ../x $d/l
  ln $d/sub/b $d/hard
  mkreg $d/made 644
  truncate -s 5 $d/sub/b
  exec 4<> $d/sub/b; exec 4<&-
  rm $d/hard
  rmdir $d/sub 2>/dev/null
  rm $d/sub/b
  rmdir $d/sub
  rm $d/l $d/made
}
ops /mnt/full
ops /mnt/meta
cat /mnt/ro/existing > /dev/null
echo x >> /mnt/ro/existing 2>/dev/null
echo x > /mnt/ro/new 2>/dev/null
mkdir /mnt/ro/d 2>/dev/null
mkreg /mnt/ro/made 644 2>/dev/null
exit 0
)";

std::vector<Seen> expectedFor(const std::string& d, bool metadata) {
    std::vector<Seen> all = {
        {"create", d + "/a", "", "ok"},
        {"open_r", d + "/a", "", "ok"},
        {"open_w", d + "/a", "", "ok"},
        {"mkdir", d + "/sub", "", "ok"},
        {"rename", d + "/a", d + "/sub/b", "ok"},
        {"open_r", d + "/sub/b", "", "ok"},
        {"symlink", d + "/l", "../x", "ok"},
        {"link", d + "/hard", d + "/sub/b", "ok"},
        {"create", d + "/made", "", "ok"},
        {"open_w", d + "/sub/b", "", "ok"},
        {"truncate", d + "/sub/b", "size=5", "ok"},
        {"open_rw", d + "/sub/b", "", "ok"},
        {"unlink", d + "/hard", "", "ok"},
        {"rmdir", d + "/sub", "", "directory not empty"},
        {"unlink", d + "/sub/b", "", "ok"},
        {"rmdir", d + "/sub", "", "ok"},
        {"unlink", d + "/l", "", "ok"},
        {"unlink", d + "/made", "", "ok"},
    };
    if (metadata) std::erase_if(all, [](const Seen& s) { return s.op == "open_r"; });
    return all;
}

TEST_P(AuditedMountIo, RecordsEveryAuditedOperationOnceInOneSequence) {
    Box box;
    AgentRun setup;
    setup.kernelIo = GetParam();
    setup.grants = {{"g0", "/mnt/full", "rw", "full"},
                    {"g1", "/mnt/meta", "rw", "metadata"},
                    {"g2", "/mnt/ro", "ro", "full"}};
    setup.agent = std::string(kMkreg) + kAgent;
    std::filesystem::create_directories(box.path("g2"));
    box.write("g2/existing", "old\n");
    // The event file is appended to: what it held stays in front.
    setup.before = "echo previous-line > /run/boxwarden/events.jsonl";
    const Outcome o = box.run(setup);
    ASSERT_EQ(o.status, 0) << o.err;

    std::vector<std::string> others;
    const auto events = decodeAll(o.events, &others);
    EXPECT_EQ(others, std::vector<std::string>{"previous-line"});
    EXPECT_EQ(o.events.rfind("previous-line\n", 0), 0u);

    std::vector<Seen> want = expectedFor("/mnt/full", false);
    for (const Seen& s : expectedFor("/mnt/meta", true)) want.push_back(s);
    const std::vector<Seen> readOnly = {
        {"open_r", "/mnt/ro/existing", "", "ok"},
        {"open_w", "/mnt/ro/existing", "", "read-only file system"},
        {"create", "/mnt/ro/new", "", "read-only file system"},
        {"mkdir", "/mnt/ro/d", "", "read-only file system"},
        {"create", "/mnt/ro/made", "", "read-only file system"},
    };
    want.insert(want.end(), readOnly.begin(), readOnly.end());
    EXPECT_EQ(seen(events), want);

    // One sequence over all mounts, without gaps or repeats, and the run's
    // own names in every event.
    std::vector<std::int64_t> seqs;
    for (const auto& e : events) {
        seqs.push_back(e.Seq);
        EXPECT_EQ(e.Sandbox, kSandbox);
        EXPECT_EQ(e.Run, kRun);
        EXPECT_FALSE(e.TS.isZero());
    }
    std::sort(seqs.begin(), seqs.end());
    for (std::size_t i = 0; i < seqs.size(); ++i)
        EXPECT_EQ(seqs[i], static_cast<std::int64_t>(i + 1));

    // Appending went to the end of the file, not to where the kernel thought
    // it was; the read-only grant's file is untouched.
    EXPECT_EQ(o.out, "hi\nmore\nhi\nmore\n");
    EXPECT_EQ(slurp(box.path("g2/existing")), "old\n");
    EXPECT_EQ(o.mountsLeft, 0);
}

}  // namespace
}  // namespace boxwarden::fsaudit::testing
