// `make install` and the Debian package, installed into scratch roots: every
// file lands where the program, man, bash and zsh look for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "engine/linux_binary.h"
#include "packaging/harness.h"
#include "support/temp_dir.h"

namespace boxwarden::testing {
namespace {

// Where one installation put the program's files.
struct Installed {
    fs::path prefix;  // holds bin/ and share/
    fs::path zshDir;  // the completion folder on zsh's default search path
};

// Installs the build with cmake into a staging root: DESTDIR puts the /usr/local prefix under
// tmp/stage, so the returned paths point into the scratch folder. A failed install is only
// recorded, so the layout checks still run and report what is missing.
Installed makeInstall(const TempDir& tmp) {
    const auto stage = tmp / "stage";
    const auto r =
        runProcess({"/usr/bin/cmake", "--install", BOXWARDEN_BUILD_DIR, "--prefix", "/usr/local"},
                   "", {"DESTDIR=" + stage});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return {stage + "/usr/local", stage + "/usr/local/share/zsh/site-functions"};
}

// cpack writes the package into tmp/package, and the first .deb that the directory listing yields
// is returned. With none, the failure is recorded and an empty path comes back.
fs::path buildDeb(const TempDir& tmp) {
    const auto r = runProcess({"/usr/bin/cpack", "-G", "DEB", "--config",
                               std::string(BOXWARDEN_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                               tmp / "package"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& entry : fs::directory_iterator(tmp / "package")) {
        if (entry.path().extension() == ".deb") return entry.path();
    }
    ADD_FAILURE() << "no .deb in " << tmp / "package";
    return {};
}

// dpkg-deb -x only unpacks the package's files under tmp/root and runs none of its scripts.
// Debian's paths sit under /usr, with zsh completions in vendor-completions rather than
// site-functions.
Installed debInstall(const TempDir& tmp) {
    const auto deb = buildDeb(tmp);
    const auto r = runProcess({"/usr/bin/dpkg-deb", "-x", deb, tmp / "root"});
    EXPECT_EQ(r.status, 0) << r.err;
    return {tmp / "root/usr", tmp / "root/usr/share/zsh/vendor-completions"};
}

// Pairs each installation with the name that becomes the test's suffix and its printed parameter.
struct Installer {
    std::string name;
    std::function<Installed(const TempDir&)> install;
};

// gtest finds this through the parameter's namespace and prints the installer's name instead of
// the bytes of the std::function.
void PrintTo(const Installer& installer, std::ostream* os) {
    *os << installer.name;
}

class Layout : public ::testing::TestWithParam<Installer> {};

TEST_P(Layout, PutsEveryFileWhereItIsLookedFor) {
    TempDir tmp;
    const Installed in = GetParam().install(tmp);
    const auto bin = in.prefix / "bin";

    const auto version = runProcess({bin / "boxwarden", "version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "1.3.2\n");

    // The program looks for its Linux build beside itself; a working
    // directory without bin/ leaves only that place.
    const auto found = engine::findLinuxBinarySource(
        {.fromEnv = std::nullopt, .exeDir = bin.string(), .workingDir = tmp.path()});
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found, (bin / "boxwarden-linux").string());
    // The Linux build beside the program must be byte for byte the program itself.
    EXPECT_EQ(slurp(*found), slurp(bin / "boxwarden"));

    // The path comes in as $0, so its characters are never parsed by the shell.
    const auto page = runProcess(
        {"/bin/sh", "-c", "gzip -dc \"$0\"", in.prefix / "share/man/man1/boxwarden.1.gz"});
    EXPECT_EQ(page.status, 0) << page.err;
    EXPECT_EQ(page.out, slurp(sourcePath("docs/boxwarden.1")));
    EXPECT_EQ(slurp(in.prefix / "share/bash-completion/completions/boxwarden"),
              slurp(sourcePath("completions/boxwarden.bash")));
    EXPECT_EQ(slurp(in.zshDir / "_boxwarden"), slurp(sourcePath("completions/_boxwarden")));
    // Each example in the source tree must be installed unchanged; extra installed files go
    // unnoticed.
    for (const auto& example : fs::directory_iterator(sourcePath("examples"))) {
        const auto installed =
            in.prefix / "share/doc/boxwarden/examples" / example.path().filename();
        EXPECT_EQ(slurp(installed), slurp(example.path())) << installed;
    }
}

INSTANTIATE_TEST_SUITE_P(Install, Layout,
                         ::testing::Values(Installer{"MakeInstall", makeInstall},
                                           Installer{"DebianPackage", debInstall}),
                         [](const auto& info) { return info.param.name; });

TEST(DebianPackage, DeclaresItsDependenciesAndStaysUnderUsr) {
    TempDir tmp;
    const auto deb = buildDeb(tmp);
    EXPECT_EQ(deb.filename(), "boxwarden_1.3.2_amd64.deb");

    const auto fields = runProcess({"/usr/bin/dpkg-deb", "-f", deb, "Package", "Version",
                                    "Architecture", "Depends", "Recommends"});
    EXPECT_EQ(fields.status, 0) << fields.err;
    EXPECT_EQ(fields.out,
              "Package: boxwarden\n"
              "Version: 1.3.2\n"
              "Architecture: amd64\n"
              "Depends: fuse3\n"
              "Recommends: docker.io | docker-ce\n");

    // Nothing outside /usr: a package owns no file under /usr/local or /etc.
    const auto list = runProcess({"/usr/bin/dpkg-deb", "--fsys-tarfile", deb});
    ASSERT_EQ(list.status, 0);
    spit(tmp / "data.tar", list.out);
    const auto names = runProcess({"/bin/tar", "-tf", tmp / "data.tar"});
    std::istringstream lines(names.out);
    int files = 0;
    // Each listed line is counted, whether it passes or fails the checks below.
    for (std::string line; std::getline(lines, line); ++files) {
        EXPECT_TRUE(line == "./" || line.starts_with("./usr/")) << line;
        EXPECT_FALSE(line.starts_with("./usr/local")) << line;
    }
    // An empty or broken listing would pass the loop without a single check; this needs more than
    // ten entries.
    EXPECT_GT(files, 10);
}

}  // namespace
}  // namespace boxwarden::testing
