// Network drive paths recognised and their servers resolved: UNC paths in
// either slash, names from a hosts file that the test controls (in a private
// mount namespace, with no name server reachable), and address literals.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "netshare/share.h"
#include "support/forked.h"
#include "support/temp_dir.h"

namespace boxwarden::netshare {
namespace {

using boxwarden::testing::TempDir;

TEST(ParseUNC, RecognisesSharesInEitherSlash) {
    struct Case {
        std::string path;
        std::optional<Share> want;
    };
    const std::vector<Case> cases = {
        {R"(\\fileserver\team\docs\2024)", Share{"fileserver", "team", "docs/2024"}},
        {"//fileserver/team/docs/2024", Share{"fileserver", "team", "docs/2024"}},
        {R"(\\fileserver/team\docs)", Share{"fileserver", "team", "docs"}},
        {"//fileserver/team", Share{"fileserver", "team", ""}},
        {"//fileserver/team/", Share{"fileserver", "team", ""}},
        // Doubled slashes and "." pieces change nothing; ".." stays for the server.
        {"//fileserver//./team//docs/./x/", Share{"fileserver", "team", "docs/x"}},
        {"////fileserver/team", Share{"fileserver", "team", ""}},
        {"//fileserver/team/../other", Share{"fileserver", "team", "../other"}},
        {"//10.0.0.5/c$/Users", Share{"10.0.0.5", "c$", "Users"}},
        // A server alone, a single leading slash, nothing at all: no share.
        {R"(\\fileserver)", std::nullopt},
        {"//fileserver/", std::nullopt},
        {"//fileserver/./", std::nullopt},
        {"/fileserver/team", std::nullopt},
        {R"(\fileserver\team)", std::nullopt},
        {"fileserver/team", std::nullopt},
        {"//", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseUNC(c.path), c.want) << c.path;
        auto of = Of(c.path);
        ASSERT_TRUE(of) << c.path;
        EXPECT_EQ(*of, c.want) << c.path;
    }
}

TEST(ParseUNC, TheUNCLeavesTheFoldersOutAndTheDeviceTakesTheAddress) {
    const Share share = *parseUNC("//FileSrv/team/docs/2024");
    EXPECT_EQ(share.UNC(), R"(\\FileSrv\team)");
    EXPECT_EQ(share.Device("10.1.2.3"), "//10.1.2.3/team/docs/2024");
    EXPECT_EQ(parseUNC("//FileSrv/team")->Device("10.1.2.3"), "//10.1.2.3/team");
}

TEST(Address, LiteralsAreWrittenInTheirUsualForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"192.0.2.1", "192.0.2.1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"::FFFF:C000:0201", "192.0.2.1"},
        {"2001:DB8:0:0::1", "2001:db8::1"},
        {"::1", "::1"},
    };
    for (const auto& [server, want] : cases) {
        auto got = Address(server);
        ASSERT_TRUE(got) << server << ": " << got.error().message();
        EXPECT_EQ(*got, want) << server;
    }
}

// What `body` returns when it runs in a child process whose /etc/hosts holds
// `hosts` and whose resolver asks a name server on loopback where none
// listens; "SKIP" when the test may not make a mount namespace.
std::string withHosts(const std::string& hosts, const std::function<std::string()>& body) {
    TempDir dir;
    std::ofstream(dir / "hosts") << hosts;
    std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    return boxwarden::testing::inChild(
        [&]() -> std::string {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
                ::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND,
                        nullptr) != 0) {
                return "SKIP";
            }
            return body();
        },
        30);
}

TEST(Address, NamesResolveOnThisHostToTheirFirstIPv4Address) {
    const std::string hosts =
        "2001:db8::7 dual.test\n"
        "192.0.2.7 dual.test\n"
        "192.0.2.8 dual.test\n"
        "2001:db8::8 v6only.test\n"
        "::ffff:192.0.2.9 mapped.test\n"
        "192.0.2.10 FileSrv.test\n";
    const std::vector<std::string> names = {"dual.test", "v6only.test", "mapped.test",
                                            "filesrv.TEST", "missing.test"};
    const std::string got = withHosts(hosts, [&] {
        std::string lines;
        for (const std::string& name : names) {
            auto addr = Address(name);
            lines += (addr ? *addr : "error: " + addr.error().message()) + "\n";
        }
        return lines;
    });
    if (got == "SKIP") GTEST_SKIP() << "needs root for a private /etc/hosts";
    std::istringstream lines(got);
    std::vector<std::string> answers;
    for (std::string line; std::getline(lines, line);) answers.push_back(line);
    ASSERT_EQ(answers.size(), names.size()) << got;
    EXPECT_EQ(answers[0], "192.0.2.7");
    EXPECT_EQ(answers[1], "2001:db8::8");
    EXPECT_EQ(answers[2], "192.0.2.9");
    EXPECT_EQ(answers[3], "192.0.2.10");
    EXPECT_TRUE(answers[4].starts_with("error: the server missing.test cannot be found: "))
        << answers[4];
}

}  // namespace
}  // namespace boxwarden::netshare
