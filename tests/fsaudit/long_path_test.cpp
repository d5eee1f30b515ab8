// Folders nest without limit, so the agent can make paths whose event lines
// would be longer than the collector reads. Every operation is still stored,
// as one event whose path keeps its start and end.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "audit/collector.h"
#include "fsaudit/harness.h"
#include "store/store.h"

namespace boxwarden::fsaudit::testing {
namespace {

// 700 folders of 255 '<' each: 179,000 bytes of path, every '<' six bytes in
// the line. Perl walks down by relative names: a shell would look for its
// working folder's whole name at every step, and its PWD would be too long
// to pass on to a command.
constexpr int kDepth = 700;
const std::string kName(255, '<');

constexpr const char* kAgent = R"sh(
exec perl -e '
my $n = "<" x 255;
chdir "/mnt/w" or die "$!";
for (1 .. 700) { chdir $n or die "cd: $!\n" }
open(my $f, ">", "f") or die "create: $!\n"; print $f "one\n"; close $f;
rename("f", "g") or die "rename: $!\n";
link("g", "h") or die "link: $!\n";
unlink("g", "h") == 2 or die "unlink: $!\n";
print "done\n";'
)sh";

// Removes a tree too deep for std::filesystem::remove_all (rm walks it by
// descriptors).
struct DeepTree {
    std::string root;
    ~DeepTree() { (void)std::system(fmt::format("rm -rf '{}'", root).c_str()); }
};

TEST(AuditedMount, PathTooLongForOneLineIsStillStoredAsOneEvent) {
    Box box;
    const std::string staging = box.path("g0");
    std::filesystem::create_directories(staging);
    DeepTree cleanup{staging + "/" + kName};
    // Made beside the mount, so that only the agent's operations are events.
    int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ(::mkdirat(fd, kName.c_str(), 0755), 0) << i;
        const int next = ::openat(fd, kName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0) << i;
        fd = next;
    }
    ASSERT_EQ(::fchown(fd, 1000, 1000), 0);
    ::close(fd);

    AgentRun run;
    run.grants = {{"g0", "/mnt/w"}};
    run.agent = kAgent;
    run.runSize = "8m";
    const Outcome o = box.run(run);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "done\n");

    auto db = store::Store::OpenAt(box.path("data"));
    ASSERT_TRUE(db) << db.error().message();
    auto collector = audit::NewCollector(**db);
    ASSERT_TRUE(collector.Drain(Context::background(), box.path("events")));
    EXPECT_EQ(collector.Status().Skipped, 0) << collector.Status().LastError;
    auto rows = (*db)->Fss({});
    ASSERT_TRUE(rows) << rows.error().message();

    struct Want {
        const char* op;
        const char* pathEnd;
        const char* detailEnd;  // empty: no detail
    };
    const Want want[] = {{"create", "/f", ""},
                         {"rename", "/f", "/g"},
                         {"link", "/h", "/g"},
                         {"unlink", "/g", ""},
                         {"unlink", "/h", ""}};
    ASSERT_EQ(rows->size(), std::size(want));
    const std::string start = "/mnt/w/" + kName + "/" + kName + "/";
    const std::string marker = " bytes cut]\xE2\x80\xA6";
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const auto& r = (*rows)[i];
        const Want& w = want[i];
        EXPECT_EQ(r.Op, w.op) << i;
        EXPECT_EQ(r.Result, "ok") << i;
        for (const auto& [text, end] : {std::pair{r.Path, w.pathEnd}, {r.Detail, w.detailEnd}}) {
            if (*end == '\0') {
                EXPECT_EQ(text, "") << i;
                continue;
            }
            EXPECT_EQ(text.rfind(start, 0), 0u) << w.op << " " << text.substr(0, 40);
            EXPECT_TRUE(text.ends_with(kName + "/" + kName + end)) << w.op;
            EXPECT_NE(text.find(marker), std::string::npos) << w.op;
        }
    }
}

}  // namespace
}  // namespace boxwarden::fsaudit::testing
