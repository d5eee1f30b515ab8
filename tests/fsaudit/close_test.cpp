// What the agent wrote is in the staging file once it has closed the file,
// however it wrote it: another mount of the same staging folder, with a page
// cache of its own, reads it from there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fsaudit/harness.h"

namespace boxwarden::fsaudit::testing {
namespace {

constexpr const char* kAgent = R"sh(
python3 - <<'PY'
import mmap, os
for name, flags in (("written", os.O_WRONLY), ("mapped", os.O_RDWR), ("both", os.O_RDWR)):
    fd = os.open("/mnt/a/" + name, flags)
    m = None
    if name == "mapped":
        m = mmap.mmap(fd, 4096)
        m[0:6] = b"mapped"  # still mapped and never synced when the file is closed
    else:
        os.write(fd, name.encode())
    os.close(fd)
    with open("/mnt/b/" + name, "rb") as f:
        print(name, f.read(6).decode())
    if m:
        m.close()
PY
)sh";

TEST_P(AuditedMountIo, WhatTheAgentWroteIsInTheStagingFileOnceClosed) {
    Box box;
    AgentRun run;
    run.kernelIo = GetParam();
    run.grants = {{"g0", "/mnt/a"}, {"g1", "/mnt/b"}};
    // The second mount serves the first one's staging folder.
    run.before = "mount --bind /run/boxwarden/g0 /run/boxwarden/g1";
    run.agent = kAgent;
    std::filesystem::create_directories(box.path("g0"));
    for (const char* name : {"g0/written", "g0/mapped", "g0/both"}) {
        box.write(name, std::string(4096, '-'));
        ASSERT_EQ(::chown(box.path(name).c_str(), 1000, 1000), 0);
    }
    const Outcome o = box.run(run);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "written writte\nmapped mapped\nboth both--\n");
}

}  // namespace
}  // namespace boxwarden::fsaudit::testing
