/*
 * Exercises the rule list directly through Server::New, Rules and allowed, then runs the program's
 * proxy command to check its exit statuses, error text and start line. Server::New returns either
 * a server or an error whose message names the bad --allow rule and the reason.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "harness.h"
#include "proxy/server.h"

namespace {

using boxwarden::proxy::Server;

// Records a non-fatal failure with the error message when the rules are refused, and returns null
// then; "sb" and "run" are the sandbox and run arguments.
std::unique_ptr<Server> mustNew(const std::vector<std::string>& rules) {
    auto s = Server::New("sb", "run", rules);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
}

TEST(ProxyRules, MalformedRulesAreRefusedWithTheirMessage) {
    const std::string wildcard = "only a leading *. wildcard is supported";
    const struct {
        std::string rule;
        std::string why;
    } cases[] = {
        {"example.com", "want host:port"},
        {"::1:443", "want host:port"},
        {"[::1]", "want host:port"},
        {"example.com:https", "bad port"},
        {"example.com:0", "bad port"},
        {"example.com:65536", "bad port"},
        {"example.com:", "bad port"},
        {"*example.com:443", wildcard},
        {"api.*.example.com:443", wildcard},
        {"*.*.example.com:443", wildcard},
        {"*.:443", wildcard},
        {":443", wildcard},
        {"*:443", wildcard},
        {"[fe80::1%eth0]:443", "not a host name or IP address"},
        {"127.1:80", "not a host name or IP address"},
        {"a..example.com:80", "not a host name or IP address"},
        {"*.example.com%x:443", "not a host name or IP address"},
        {"*.10.0.0.1:443", "a wildcard needs a host name, not an address"},
        {"bad name.example:80", "not a host name or IP address"},
    };
    for (const auto& c : cases) {
        // A valid rule comes first, so the error must name the bad rule rather than the first one,
        // and one bad rule fails the whole list.
        auto s = Server::New("sb", "run", {"fine.example:443", c.rule});
        ASSERT_FALSE(s.has_value()) << c.rule;
        // Among the reasons: "::1:443" is refused while "[::1]:8080" elsewhere is accepted,
        // "127.1:80" is not taken as an address, and "*.10.0.0.1" puts a wildcard over an address.
        EXPECT_EQ(s.error().message(), "bad --allow \"" + c.rule + "\": " + c.why);
    }
}

// Hosts are lowercased and brackets dropped, wildcards come first, duplicates are kept, and the
// rest sort as text, so "::1:8080" precedes "b.example:22" because ':' sorts before letters.
TEST(ProxyRules, RulesAreListedSortedWithWildcardsFirst) {
    auto s = mustNew({"x.Example.com:443", "*.example.com:443", "b.example:80", "b.example:80",
                      "*.example.com:443", "[::1]:8080", "b.example:22"});
    const std::vector<std::string> want = {"*.example.com:443", "*.example.com:443",
                                           "::1:8080",          "b.example:22",
                                           "b.example:80",      "x.example.com:443"};
    EXPECT_EQ(s->Rules(), want);
}

// *.example.com admits one or more labels before .example.com but not example.com itself, letter
// case is ignored, a trailing dot or other port fails, an exact rule admits no subdomain, and
// hosts carrying % or brackets are not admitted.
TEST(ProxyRules, MatchingIsExactOrBySuffixOnTheSamePort) {
    auto s = mustNew({"*.Example.com:443", "api.test:8443", "[::1]:8080"});
    const struct {
        std::string host;
        int port;
        bool admitted;
    } cases[] = {
        {"x.example.com", 443, true},
        {"X.Y.EXAMPLE.COM", 443, true},
        {"example.com", 443, false},
        {"x.example.com", 80, false},
        {"xexample.com", 443, false},
        {"x.example.com.", 443, false},
        {"API.test", 8443, true},
        {"api.test.", 8443, false},
        {"api.test", 443, false},
        {"sub.api.test", 8443, false},
        {"::1", 8080, true},
        {"[::1]", 8080, false},
        // A suffix never admits an address, whatever follows the address.
        {"::ffff:10.0.0.1%.example.com", 443, false},
        {"::ffff:10.0.0.1%25.example.com", 443, false},
        {"10.0.0.1%.example.com", 443, false},
        {"1.example.com", 443, true},
        {"x%2eexample.com", 443, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s->allowed(c.host, c.port), c.admitted) << c.host << ":" << c.port;
    }
    // An empty rule list admits nothing.
    EXPECT_FALSE(mustNew({})->allowed("localhost", 80));
}

TEST(ProxyCommand, BadStartsEndWithStatusAndMessage) {
    const int busy = proxytest::freePort();
    // A listener on a free loopback port makes --listen to that address fail with address already
    // in use.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(busy));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const std::string busyAddress = "127.0.0.1:" + std::to_string(busy);

    const struct {
        std::vector<std::string> args;
        int status;
        std::string errEnd;  // the end of standard error
    } cases[] = {
        {{"--sandbox", "sb", "--run", "r", "--allow", "ok:80", "--allow", "*.a.*:443"},
         1,
         "boxwarden: bad --allow \"*.a.*:443\": only a leading *. wildcard is supported\n"},
        {{"--sandbox", "sb", "--run", "r", "--allow", "host"},
         1,
         "boxwarden: bad --allow \"host\": want host:port\n"},
        {{"--sandbox", "sb", "--run", "r", "--allow", "host:http"},
         1,
         "boxwarden: bad --allow \"host:http\": bad port\n"},
        {{"--run", "r"}, 1, "boxwarden: proxy: --sandbox and --run are required\n"},
        {{"--sandbox", "sb"}, 1, "boxwarden: proxy: --sandbox and --run are required\n"},
        {{"--sandbox", "sb", "--run", "r", "--listen", busyAddress},
         1,
         "boxwarden: listen tcp " + busyAddress + ": bind: address already in use\n"},
        {{"--bogus"}, 2, ""},
    };
    // Status 1 covers configuration errors with their message at the end of standard error; an
    // unknown flag gives 2, and its empty errEnd accepts any error text; standard output stays
    // empty in every case.
    for (const auto& c : cases) {
        std::vector<std::string> argv = {BOXWARDEN_BIN, "proxy"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = proxytest::runProgram(argv);
        EXPECT_EQ(r.status, c.status) << c.errEnd;
        EXPECT_TRUE(r.err.ends_with(c.errEnd)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    ::close(listener);
}

TEST(ProxyCommand, StartLineNamesTheSettingsAndSortedRules) {
    proxytest::ProxyProcess proxy(
        {.allow = {"b.example:80", "*.Example.com:443", "a.example:8080"}});
    // The start line records sandbox, run, the loopback listen address and the rules lowercased
    // and sorted; with regex_match and \n$, diagnostics must hold this one line only.
    static const std::regex line(
        R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d boxwarden proxy: sandbox=sb run=0123456789abcdef )"
        R"(listen=127\.0\.0\.1:\d+ allowlist=\[\*\.example\.com:443 a\.example:8080 b\.example:80\]\n$)");
    EXPECT_TRUE(std::regex_match(proxy.diagnostics(), line)) << proxy.diagnostics();
}

}  // namespace
