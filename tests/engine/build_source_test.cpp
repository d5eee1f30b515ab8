// The agent family's rules and build folders, without Docker: which folder
// builds which image, where it is found, what its source hash covers, and
// the staging of the program's Linux build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "docker_fixture.h"
#include "engine/images.h"
#include "engine/linux_binary.h"

namespace boxwarden::engine {
namespace {

namespace fs = std::filesystem;
using testing::sh;
using testing::shellQuote;

// Creates the parent folders first, so one call can write a file at any depth. The stream is
// opened in binary mode so CR and CR LF bytes land exactly as given, which the hash cases depend
// on. The unnamed stream is closed at the end of the statement, so the file is complete before any
// later call reads it.
void writeFile(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Folds the Result into one string so a single EXPECT_EQ can compare digests and failures alike. A
// failure becomes "error: " plus its message; that prefix holds non-hex characters, so it can
// never equal a hex digest. The default base passes an empty base to sourceHash.
std::string hashOf(const std::string& dir, std::string_view base = "") {
    auto hash = sourceHash(dir, base);
    return hash ? *hash : "error: " + hash.error().message();
}

// Runs the test's body in `dir` and goes back afterwards.
class InDir {
  public:
    // Saves the current directory before switching, so the destructor can restore it. Relative
    // lookups such as findBuildDir resolve against the process-wide working directory, which this
    // changes for the object's lifetime.
    explicit InDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDir() { fs::current_path(old_); }

  private:
    // Directory to return to on destruction.
    fs::path old_;
};

TEST(BuildSourceTest, FamilyRules) {
    struct Case {
        std::string reference;
        BuildSource want;
    };
    // An empty expected BuildSource ({}) means an ordinary image, with empty folder and base. Per
    // these rows, the family needs the "boxwarden" repository without a registry prefix, the
    // ":latest" tag, and a lowercase name of letters and digits in hyphen-joined parts.
    // "agent-base" maps to its own folder with no base; every other member maps to agents/NAME
    // built on agent-base.
    const Case cases[] = {
        {"boxwarden/agent-base:latest", {"agent-base", ""}},
        {"boxwarden/agent-coder:latest", {"agents/coder", "boxwarden/agent-base:latest"}},
        {"boxwarden/agent-a:latest", {"agents/a", "boxwarden/agent-base:latest"}},
        {"boxwarden/agent-my-agent2:latest", {"agents/my-agent2", "boxwarden/agent-base:latest"}},
        // Ordinary images, though they look like the family.
        {"boxwarden/agent-Coder:latest", {}},
        {"boxwarden/agent-coder", {}},
        {"boxwarden/agent-coder:v2", {}},
        {"boxwarden/agent-:latest", {}},
        {"boxwarden/agent--x:latest", {}},
        {"boxwarden/agent-x-:latest", {}},
        {"boxwarden/agent-a_b:latest", {}},
        {"boxwarden/agent-base:v1", {}},
        {"docker.io/boxwarden/agent-coder:latest", {}},
        {"alpine:3.22", {}},
    };
    // Each expectation streams the reference, so a failure names the row that broke.
    for (const Case& c : cases) {
        BuildSource got = buildSource(c.reference);
        EXPECT_EQ(got.folder, c.want.folder) << c.reference;
        EXPECT_EQ(got.base, c.want.base) << c.reference;
    }
    // Another repository for the family (the tests' own).
    BuildSource own = buildSource("mine/agent-x:latest", "mine");
    // With "mine" passed as the repository, both the folder rule and the base follow it:
    // "mine/agent-x:latest" gives agents/x, built on mine/agent-base:latest.
    EXPECT_EQ(own.folder, "agents/x");
    EXPECT_EQ(own.base, "mine/agent-base:latest");
}

TEST(BuildSourceTest, SourceHashCoversNamesContentAndBase) {
    testing::TempDir tmp;
    // The same folder, one change at a time; each says whether the hash moves.
    auto make = [&](const std::string& name, auto change) {
        // Each call builds a fresh folder under its own name with the same five entries, then
        // applies one change. Every case therefore differs from the original by exactly that
        // change.
        fs::path dir = fs::path(tmp.path()) / name;
        writeFile(dir / "Dockerfile", "FROM base\r\nCOPY . /app\r\n");
        writeFile(dir / "sub" / "a.txt", "alpha\nbeta\n");
        writeFile(dir / "sub" / "lone.bin", "a\rb\r");
        writeFile(dir / "z.txt", "last");
        // The link target is relative, so it points at sub/a.txt inside the same folder. The "a
        // link made a copy" case shows the hash follows the link's content rather than recording
        // that the entry is a link.
        fs::create_symlink("sub/a.txt", dir / "link.txt");
        change(dir);
        return dir.string();
    };
    const std::string original = hashOf(make("original", [](const fs::path&) {}));
    // Confirms that the unchanged folder yields a 64-character digest before any case compares
    // against it. Otherwise a broken baseline would show up as mismatches in every case.
    ASSERT_EQ(original.size(), 64u) << original;
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> change;
        std::string base;
        bool same;
    };
    // Per these rows: CR LF hashes like LF, so changing line ends keeps the hash. Empty folders
    // are not hashed. A CR not followed by LF is content, so removing the first CR of "a\rb\r"
    // moves the hash. File names count, and so does any byte of a file, including a file reached
    // through a link. The base string is mixed in too.
    const Case cases[] = {
        {"LF line ends",
         [](const fs::path& d) { writeFile(d / "Dockerfile", "FROM base\nCOPY . /app\n"); }, "",
         true},
        {"CR LF line ends",
         [](const fs::path& d) { writeFile(d / "sub/a.txt", "alpha\r\nbeta\r\n"); }, "", true},
        {"an empty folder", [](const fs::path& d) { fs::create_directories(d / "empty"); }, "",
         true},
        {"a lone CR dropped", [](const fs::path& d) { writeFile(d / "sub/lone.bin", "ab\r"); }, "",
         false},
        {"a renamed file", [](const fs::path& d) { fs::rename(d / "z.txt", d / "y.txt"); }, "",
         false},
        {"a changed byte", [](const fs::path& d) { writeFile(d / "z.txt", "lasT"); }, "", false},
        {"a linked file changed", [](const fs::path& d) { writeFile(d / "sub/a.txt", "alpha\n"); },
         "", false},
        {"a link made a copy",
         [](const fs::path& d) {
             fs::remove(d / "link.txt");
             writeFile(d / "link.txt", "alpha\nbeta\n");
         },
         "", true},
        {"another base", [](const fs::path&) {}, std::string(64, 'a'), false},
    };
    // Each case gets its own "caseN" folder. make creates link.txt every time, and create_symlink
    // fails if the link already exists.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::string hash = hashOf(make("case" + std::to_string(i), c.change), c.base);
        EXPECT_EQ(hash == original, c.same) << c.what << ": " << hash;
    }
}

TEST(BuildSourceTest, SourceHashIsTheDigestOfTheDocumentedBytes) {
    testing::TempDir tmp;
    fs::path dir = fs::path(tmp.path()) / "folder";
    // "FROM scratch\r\n" is 14 bytes and normalises to 13, which is the "13" written for the
    // Dockerfile in the expected stream below.
    writeFile(dir / "Dockerfile", "FROM scratch\r\n");
    // Larger than one read, with a CR LF pair cut by the read's end (8 MiB).
    std::string big = "x";
    while (big.size() < (9u << 20)) big += "ab\r\n";
    // After the leading "x", each 4-byte "ab\r\n" puts a CR at offset 4k+3. Since 8 MiB - 1 =
    // 8388607 = 4·2097151 + 3, a CR is the last byte of the first 8 MiB read and its LF is the
    // first byte of the next.
    ASSERT_EQ(big[(8u << 20) - 1], '\r');
    ASSERT_EQ(big[8u << 20], '\n');
    // Placing the file in a subfolder makes its name in the stream "deep/big.bin", relative and
    // with a forward slash.
    writeFile(dir / "deep" / "big.bin", big);

    // Drops each CR directly followed by LF, the rule the hash applies. A CR as the very last
    // byte, or before any other byte, is kept.
    std::string normalised;
    for (std::size_t i = 0; i < big.size(); ++i) {
        if (!(big[i] == '\r' && i + 1 < big.size() && big[i + 1] == '\n')) normalised += big[i];
    }
    const std::string base(64, 'b');
    // The expected stream is the base and a newline, then for each file its relative path, a
    // newline, the decimal length after normalising, a newline and the normalised content, with
    // nothing after the content. Here the Dockerfile precedes deep/big.bin.
    writeFile(fs::path(tmp.path()) / "expected",
              base + "\n" + "Dockerfile\n13\nFROM scratch\n" + "deep/big.bin\n" +
                  std::to_string(normalised.size()) + "\n" + normalised);
    // sha256sum prints 64 hex characters followed by the file name, so only the first 64
    // characters are compared.
    auto digest = sh("sha256sum " + shellQuote(tmp.path() + "/expected"));
    ASSERT_EQ(digest.status, 0);
    EXPECT_EQ(hashOf(dir.string(), base), digest.output.substr(0, 64));
}

TEST(BuildSourceTest, SourceHashFailsOnWhatItCannotRead) {
    testing::TempDir tmp;
    const fs::path root(tmp.path());
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> add;
        std::string error;  // with DIR for the folder
    };
    // Per these rows, a link is followed when read: a link to a folder fails at the read with "is
    // a directory", and a dangling link fails at open. A pipe is refused as "not a regular file"
    // rather than read.
    const Case cases[] = {
        {"a link to a folder", [](const fs::path& d) { fs::create_symlink("sub", d / "dirlink"); },
         "read DIR/dirlink: is a directory"},
        {"a dangling link",
         [](const fs::path& d) { fs::create_symlink("nowhere", d / "dangling"); },
         "open DIR/dangling: no such file or directory"},
        {"a pipe", [](const fs::path& d) { ::mkfifo((d / "pipe").c_str(), 0600); },
         "read DIR/pipe: not a regular file"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // A fresh folder per case keeps one case's added entry from causing the next case's error.
        fs::path dir = root / ("case" + std::to_string(i));
        writeFile(dir / "Dockerfile", "FROM scratch\n");
        writeFile(dir / "sub" / "file", "x");
        c.add(dir);
        std::string want = c.error;
        // Replaces only the first "DIR", which is enough since each message holds exactly one.
        want.replace(want.find("DIR"), 3, dir.string());
        EXPECT_EQ(hashOf(dir.string()), "error: " + want) << c.what;
    }
    // A root folder that does not exist fails on opening the root itself, with the root's own path
    // in the message.
    EXPECT_EQ(hashOf((root / "missing").string()),
              "error: open " + (root / "missing").string() + ": no such file or directory");
}

TEST(BuildSourceTest, FindBuildDirLooksHereThenOneUp) {
    testing::TempDir tmp;
    const fs::path root(tmp.path());
    // The first Dockerfile sits under root/build and the second under root/work/build. The
    // "dironly" folder has a folder named Dockerfile below work and no Dockerfile at all above it.
    writeFile(root / "build" / "agent-base" / "Dockerfile", "FROM scratch\n");
    writeFile(root / "work" / "build" / "agents" / "coder" / "Dockerfile", "FROM x\n");
    fs::create_directories(root / "work" / "build" / "agents" / "dironly" / "Dockerfile");
    fs::create_directories(root / "build" / "agents" / "dironly");
    // From root/work, "here" is build/... and "one up" is ../build/...; the results are returned
    // in that relative form.
    InDir in(root / "work");
    EXPECT_EQ(findBuildDir("agents/coder"), "build/agents/coder");
    EXPECT_EQ(findBuildDir("agent-base"), "../build/agent-base");
    // Both places fail for dironly: below, Dockerfile is a folder; above, there is none.
    EXPECT_EQ(findBuildDir("agents/dironly"), "");  // a folder named Dockerfile does not count
    EXPECT_EQ(findBuildDir("agents/none"), "");
}

TEST(BuildSourceTest, LastLines) {
    const std::tuple<std::string, std::size_t, std::string> cases[] = {
        {"", 5, ""},
        {" \n\t\n", 5, ""},
        {"one", 5, "\none"},
        {"\n  one\ntwo  \n\n", 5, "\none\ntwo"},
        {"1\n2\n3\n4\n5\n6\n7\n", 5, "\n3\n4\n5\n6\n7"},
        {"1\n\n3", 5, "\n1\n\n3"},
    };
    for (const auto& [text, n, want] : cases) EXPECT_EQ(lastLines(text, n), want) << text;
}

TEST(LinuxBinaryTest, FoundInItsPlacesInOrder) {
    testing::TempDir tmp;
    const fs::path root(tmp.path());
    writeFile(root / "env" / "boxwarden-linux", "env");
    writeFile(root / "exe" / "boxwarden-linux", "beside");
    writeFile(root / "exe2" / "bin" / "boxwarden-linux", "bin");
    writeFile(root / "bin" / "boxwarden-linux", "parent bin");  // for exe3 = root/exe3
    fs::create_directories(root / "exe3");
    // A folder at the first place's path is skipped, and the search moves on to the next place.
    fs::create_directories(root / "envdir");
    writeFile(root / "cwd" / "bin" / "boxwarden-linux", "cwd");
    fs::create_directories(root / "nothing");
    const std::string r = root.string();
    struct Case {
        LinuxBinaryPlaces places;
        std::string want;  // "" for not found
    };
    // The places are, in order: the variable's path (relative ones resolve against the third
    // element), then beside the executable's folder, in its bin, in its parent's bin, and finally
    // bin under the working directory. exe3 has nothing beside it and no bin, so the parent's bin
    // wins.
    const Case cases[] = {
        {{r + "/env/boxwarden-linux", r + "/exe", r + "/cwd"}, r + "/env/boxwarden-linux"},
        {{"env/boxwarden-linux", r + "/exe", r},
         r + "/env/boxwarden-linux"},  // relative: to the working directory
        {{r + "/envdir", r + "/exe", r + "/cwd"},
         r + "/exe/boxwarden-linux"},  // a folder is passed over
        {{std::nullopt, r + "/exe2", r + "/cwd"}, r + "/exe2/bin/boxwarden-linux"},
        {{std::nullopt, r + "/exe3", r + "/cwd"}, r + "/bin/boxwarden-linux"},
        {{std::nullopt, std::nullopt, r + "/cwd"}, r + "/cwd/bin/boxwarden-linux"},
        {{std::nullopt, r + "/nothing/deep", r + "/nothing"}, ""},
    };
    for (const Case& c : cases) {
        auto found = findLinuxBinarySource(c.places);
        if (!c.want.empty()) {
            // On failure the comparison is made against "error: " plus the message, so the message
            // shows in the test output. The ternary touches found.error() only when found holds an
            // error.
            EXPECT_EQ(found.value_or("error: " + (found ? "" : found.error().message())), c.want);
        } else {
            ASSERT_FALSE(found);
            // The message lists every place tried, in order. For exe=nothing/deep and cwd=nothing,
            // the exe's parent bin and the cwd's bin are the same path, so it appears twice. The
            // message then ends with the build command.
            EXPECT_EQ(
                found.error().message(),
                fmt::format("linux build of boxwarden not found (looked at {0}/nothing/deep/"
                            "boxwarden-linux, {0}/nothing/deep/bin/boxwarden-linux, "
                            "{0}/nothing/bin/boxwarden-linux, {0}/nothing/bin/boxwarden-linux); "
                            "build it: cmake -S . -B out -G Ninja && cmake --build out "
                            "--target boxwarden",
                            r));
        }
    }
}

TEST(LinuxBinaryTest, StagedOncePerContent) {
    testing::TempDir tmp;
    const fs::path root(tmp.path());
    const fs::path source = root / "src" / "boxwarden-linux";
    const std::string dataDir = (root / "data").string();
    // Pointing the variable at the source lets the one-argument linuxBinary find it without a
    // places argument.
    testing::ScopedEnv env("BOXWARDEN_LINUX_BIN", source.string());
    ::umask(022);

    // Hashes the content in a separate file and keeps the first 12 hex characters. The expected
    // staged name depends only on the content, for example data/bin/boxwarden-linux-<12 hex>.
    auto digestName = [&](const std::string& content) {
        writeFile(root / "content", content);
        auto sum = sh("sha256sum " + shellQuote((root / "content").string()));
        return dataDir + "/bin/boxwarden-linux-" + sum.output.substr(0, 12);
    };
    writeFile(source, "first build");
    const std::string firstName = digestName("first build");

    auto first = linuxBinary(dataDir);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, firstName);
    struct stat st {};
    ASSERT_EQ(::stat(first->c_str(), &st), 0);
    // With the umask fixed at 022 just above, a staged file of 0755 and a bin folder of 0700 do
    // not depend on the umask of the shell running the tests.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((dataDir + "/bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(sh("cat " + shellQuote(*first)).output, "first build");

    // Unchanged: the same file, not written again (a mark made in it stays).
    writeFile(*first, "marked");
    // The same source content maps to the same name. The "marked" content surviving shows that an
    // existing file under that name is reused without being compared or rewritten.
    auto again = linuxBinary(dataDir);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(sh("cat " + shellQuote(*first)).output, "marked");

    // Changed: a new name beside the old one. A ".tmp" left there by a
    // staging that failed is overwritten.
    writeFile(digestName("second build") + ".tmp", "half a build from a failure, longer than it");
    writeFile(source, "second build");
    auto second = linuxBinary(dataDir);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, digestName("second build"));
    EXPECT_NE(*second, *first);
    // A new build leaves the older staged file in place under its own name.
    EXPECT_TRUE(fs::exists(*first));
    // The leftover ".tmp" was longer than "second build". The exact output therefore shows it was
    // replaced or truncated, not partly overwritten.
    EXPECT_EQ(sh("cat " + shellQuote(*second)).output, "second build");
}

TEST(LinuxBinaryTest, ConcurrentStagingsNeverLeaveAPartFile) {
    testing::TempDir tmp;
    const fs::path root(tmp.path());
    const fs::path source = root / "boxwarden-linux";
    // 32 MiB plus "end", so the expected size is 33554435 bytes.
    std::string content(32 << 20, 'x');  // long enough for the writes to overlap
    content += "end";
    writeFile(source, content);
    testing::ScopedEnv env("BOXWARDEN_LINUX_BIN", source.string());
    const std::string dataDir = (root / "data").string();
    // Processes, as two commands would be; each checks what it staged.
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        pid_t pid = ::fork();
        // Each child stages the same content, then leaves through _exit. This skips exit handlers
        // and static destructors copied from the parent, and reports only whether it saw a whole
        // file.
        if (pid == 0) {
            auto staged = linuxBinary(dataDir);
            // A size below the full content means the child got a path to a file still being
            // written.
            bool whole = staged && fs::file_size(*staged) == content.size();
            ::_exit(whole ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Every child must have exited normally with 0. A crash or a partial file fails here.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // A final call after all the children have finished must still see the complete file.
    auto staged = linuxBinary(dataDir);
    ASSERT_TRUE(staged);
    EXPECT_EQ(fs::file_size(*staged), content.size());
}

}  // namespace
}  // namespace boxwarden::engine
