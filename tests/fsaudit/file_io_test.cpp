// Reads and writes through the mount, done by the kernel on the staging files
// or served by the mount's supervisor one request at a time: the same
// results either way, and only the second way moves the data through the
// supervisor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fsaudit/harness.h"

namespace boxwarden::fsaudit::testing {
namespace {

// Each line: what was done, then what the agent reads back.
constexpr const char* kOperations = R"sh(
python3 - <<'PY'
import mmap, os
d = "/mnt/w/"
def show(what, data):
    print(what, data.decode(errors="replace").replace("\0", "."))
def read(name):
    with open(d + name, "rb") as f:
        return f.read()

fd = os.open(d + "trunc", os.O_WRONLY | os.O_TRUNC)
os.write(fd, b"new")
os.close(fd)
show("truncating open:", read("trunc"))

for part in (b"one,", b"two"):
    fd = os.open(d + "append", os.O_WRONLY | os.O_APPEND)
    os.write(fd, part)
    os.close(fd)
show("appended:", read("append"))

fd = os.open(d + "sparse", os.O_RDWR | os.O_CREAT, 0o644)
os.pwrite(fd, b"end", 6)
os.fsync(fd)
show("past the end:", os.pread(fd, 100, 0))
os.posix_fallocate(fd, 0, 16384)
print("allocated:", os.fstat(fd).st_size)
os.ftruncate(fd, 7)
show("truncated while open:", os.pread(fd, 100, 0))
os.close(fd)

src = os.open(d + "append", os.O_RDONLY)
dst = os.open(d + "copy", os.O_WRONLY | os.O_CREAT, 0o644)
print("copied:", os.copy_file_range(src, dst, 100, 4, 0))
os.close(src)
os.close(dst)
show("copy:", read("copy"))

fd = os.open(d + "mapped", os.O_RDWR)
m = mmap.mmap(fd, 4096)
m[0:3] = b"MAP"
other = os.open(d + "mapped", os.O_RDONLY)
show("mapped, read elsewhere:", os.read(other, 5))
os.write(fd, b"w")
show("written, read elsewhere:", os.pread(other, 5, 0))
m.close()
os.close(fd)
os.close(other)
PY
)sh";

TEST_P(AuditedMountIo, FileOperationsGiveTheSameResultsWhoeverDoesTheIo) {
    Box box;
    AgentRun run;
    run.kernelIo = GetParam();
    run.grants = {{"g0", "/mnt/w"}};
    run.agent = kOperations;
    std::filesystem::create_directories(box.path("g0"));
    box.write("g0/trunc", "old contents");
    box.write("g0/append", "");
    box.write("g0/mapped", std::string(4096, '-'));
    for (const char* name : {"g0", "g0/trunc", "g0/append", "g0/mapped"})
        ASSERT_EQ(::chown(box.path(name).c_str(), 1000, 1000), 0) << name;

    const Outcome o = box.run(run);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "truncating open: new\n"
              "appended: one,two\n"
              "past the end: ......end\n"
              "allocated: 16384\n"
              "truncated while open: ......e\n"
              "copied: 3\n"
              "copy: two\n"
              "mapped, read elsewhere: MAP--\n"
              "written, read elsewhere: wAP--\n");
    EXPECT_EQ(slurp(box.path("g0/copy")), "two");
    EXPECT_EQ(slurp(box.path("g0/mapped")).substr(0, 5), "wAP--");
}

// The agent (root here, to read the supervisor's counters) writes and reads
// 32 MiB; the supervisor's own reads and writes tell whether they passed
// through it.
constexpr const char* kCounted = R"sh(
moved() { awk '/^(rchar|wchar):/ { n += $2 } END { print n }' /proc/$PPID/io; }
before=$(moved)
dd if=/dev/zero of=/mnt/w/big bs=1M count=32 2>/dev/null
cat /mnt/w/big > /dev/null
after=$(moved)
if [ $((after - before)) -ge $((32 << 20)) ]; then echo through; else echo past; fi
)sh";

TEST_P(AuditedMountIo, FileDataPassesThroughTheSupervisorOnlyWhenTheKernelDoesNoIo) {
    Box box;
    AgentRun run;
    run.kernelIo = GetParam();
    run.rootAgent = true;
    run.grants = {{"g0", "/mnt/w"}};
    run.agent = kCounted;
    const Outcome o = box.run(run);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, GetParam() ? "past\n" : "through\n");
    EXPECT_EQ(std::filesystem::file_size(box.path("g0/big")), 32u << 20);
}

}  // namespace
}  // namespace boxwarden::fsaudit::testing
