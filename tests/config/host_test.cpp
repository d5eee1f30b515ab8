// The host side of a definition: folders checked on this machine, files loaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace boxwarden::config {
namespace {

// Exercises the host-side checks against a temporary directory holding a folder, a plain file and
// a symlink to the folder. CheckFolder must accept real and linked folders and give a fixed
// message for each kind of bad path. CheckHost walks the filesystem grants in order and reports
// the first bad hostPath with its index and path. Load must read and parse a file and prefix every
// error with the file's path. withHostPaths builds an otherwise empty Sandbox, so only host paths
// are exercised.
class HostFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = tmp_.path();
        ASSERT_TRUE(makeDirs(dir_ + "/folder"));
        ASSERT_TRUE(writeFileAtomic(dir_ + "/file", "x"));
        // The std::filesystem overload without an error_code throws on failure, so a link that
        // cannot be made ends the test with an exception.
        std::filesystem::create_directory_symlink(dir_ + "/folder", dir_ + "/link");
    }

    Sandbox withHostPaths(std::vector<std::string> paths) {
        Sandbox s;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // Each grant gets its own mount path /m0, /m1 and so on. CheckHost accepts such an
            // otherwise empty Sandbox, so it does not need the rest of the definition to be valid.
            s.Spec.Filesystem.Grants.push_back({paths[i], "/m" + std::to_string(i), "rw", "full"});
        }
        return s;
    }

    boxwarden::testing::TempDir tmp_;
    std::string dir_;
};

TEST_F(HostFiles, CheckFolder) {
    EXPECT_TRUE(CheckFolder(dir_ + "/folder"));
    EXPECT_TRUE(CheckFolder(dir_ + "/link"));  // links are followed
    // The empty path counts as not full. A path below a plain file is reported as missing rather
    // than as not a folder.
    const struct {
        std::string path;
        std::string want;
    } cases[] = {
        {"relative/folder", "want a full path, e.g. C:/Projects/MyProject"},
        {"", "want a full path, e.g. C:/Projects/MyProject"},
        {dir_ + "/missing", "the folder does not exist or cannot be read on this machine"},
        {dir_ + "/file/below", "the folder does not exist or cannot be read on this machine"},
        {dir_ + "/file", "not a folder"},
    };
    for (const auto& c : cases) {
        auto result = CheckFolder(c.path);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().message(), c.want) << c.path;
    }
}

TEST_F(HostFiles, CheckHostReportsTheFirstBadGrant) {
    EXPECT_TRUE(withHostPaths({dir_ + "/folder", dir_ + "/link"}).CheckHost());
    EXPECT_TRUE(withHostPaths({}).CheckHost());

    // The file at index 1 is reported and the missing folder at index 2 is not, because checking
    // stops at the first failure.
    auto result = withHostPaths({dir_ + "/folder", dir_ + "/file", dir_ + "/missing"}).CheckHost();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "filesystem.grants[1].hostPath \"" + dir_ + "/file\": not a folder");

    result = withHostPaths({dir_ + "/file"}).CheckHost();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "filesystem.grants[0].hostPath \"" + dir_ + "/file\": not a folder");
}

TEST_F(HostFiles, LoadNamesThePath) {
    const std::string path = dir_ + "/sandbox.yaml";
    ASSERT_TRUE(writeFileAtomic(
        path,
        "apiVersion: boxwarden/v1\nkind: Sandbox\nmetadata: {name: a}\n"
        "spec: {image: x, agent: {command: [sh], workdir: /}, network: {default: deny}}\n"));
    auto loaded = Load(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Metadata.Name, "a");

    const struct {
        std::string content;
        std::string want;
    } cases[] = {
        {"", path + ": EOF"},
        {"kind: [\n", path + ": yaml: line 2: did not find expected node content"},
        {"apiVersion: v0\n", path + ": apiVersion must be \"boxwarden/v1\", got \"v0\""},
        {"spec: {limits: {cpus: 2}}\n",
         path + ": yaml: unmarshal errors:\n  line 1: field cpus not found in type config.Limits"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file, so Load sees only that case's content.
        ASSERT_TRUE(writeFileAtomic(path, c.content));
        auto result = Load(path);
        ASSERT_FALSE(result) << c.content;
        EXPECT_EQ(result.error().message(), c.want);
    }

    // Opening fails before any parsing, and the message names the path after "open".
    auto missing = Load(dir_ + "/missing.yaml");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "open " + dir_ + "/missing.yaml: no such file or directory");
}

}  // namespace
}  // namespace boxwarden::config
