// Host texts that a resolver or an address parser could read otherwise than
// the rule matcher: each is refused, or admitted only by a rule for exactly it.
// The origin on 127.0.0.1 stands in for a server that no wildcard may reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include "checks.h"
#include "harness.h"
#include "upstreams.h"

namespace {

using namespace proxytest;

const std::string kNotAllowed = "boxwarden: destination not in the sandbox allowlist";

struct Case {
    std::string request;
    int status;  // 200: reached the origin
    Decision audit;
};

std::string connectRequest(const std::string& authority) {
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
           "\r\nConnection: close\r\n\r\n";
}

std::string getFrom(const std::string& authority) {
    return "GET http://" + authority + "/headers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

TEST(ProxyHosts, HostsReadableTwoWaysAreRefusedAndAddressesMatchedExactly) {
    if (!canIsolateNames()) GTEST_SKIP() << "needs root and unshare for a private /etc/hosts";
    Upstreams up;
    const int p = up.httpPort();
    const std::string port = ":" + std::to_string(p);
    ProxyProcess proxy({.allow = {"*.example.test" + port, "127.0.0.1" + port},
                        .names = {"api.example.test", "under_score.example.test"}});

    std::vector<Case> cases;
    // The same host text as a CONNECT target and in an http:// URL.
    const auto both = [&](const std::string& host, int status, const std::string& audited,
                          bool portKept) {
        const Decision d{status == 200 ? "ALLOW" : "DENY", audited, portKept ? p : 0};
        cases.push_back({connectRequest(host + port), status, d});
        cases.push_back({getFrom(host + port), status, d});
    };
    // Names and the one address that the rules admit.
    both("api.example.test", 200, "api.example.test", true);
    both("under_score.example.test", 200, "under_score.example.test", true);
    both("127.0.0.1", 200, "127.0.0.1", true);
    // Zone identifiers, raw and percent-encoded.
    both("[::ffff:127.0.0.1%.example.test]", 400, "::ffff:127.0.0.1%.example.test", false);
    both("[::ffff:127.0.0.1%25.example.test]", 400, "::ffff:127.0.0.1%25.example.test", false);
    both("[fe80::1%lo.example.test]", 400, "fe80::1%lo.example.test", false);
    both("127.0.0.1%.example.test", 400, "127.0.0.1%.example.test", false);
    both("api%2eexample.test", 400, "api%2eexample.test", false);
    // Numbers that the C library reads as 127.0.0.1.
    for (const char* number : {"127.1", "0x7f.0.0.1", "0177.0.0.1", "2130706433", "127.0.0.1."})
        both(number, 400, number, false);
    // Other spellings of an admitted address are other literals.
    both("[::ffff:127.0.0.1]", 403, "::ffff:127.0.0.1", true);
    both("[::FFFF:7F00:1]", 403, "::ffff:7f00:1", true);
    // A trailing dot is kept, so the name matches no rule.
    both("api.example.test.", 403, "api.example.test.", true);
    // Characters of no DNS name (the audit line escapes the backslash).
    both("127.0.0.1\\@api.example.test", 400, "127.0.0.1\\\\@api.example.test", false);
    both("api.example.test;127.0.0.1", 400, "api.example.test;127.0.0.1", false);
    // User information: a URL's is dropped, a CONNECT target has none.
    cases.push_back(
        {getFrom("api.example.test" + port + "@127.0.0.1" + port), 200, {"ALLOW", "127.0.0.1", p}});
    cases.push_back({connectRequest("user@api.example.test" + port),
                     400,
                     {"DENY", "user@api.example.test", 0}});
    // A fragment ends the authority, as for every URL parser.
    cases.push_back({"GET http://127.0.0.2#@api.example.test" + port +
                         "/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                     403,
                     {"DENY", "127.0.0.2", 80}});
    // Brackets hold an IPv6 address, and only brackets do.
    cases.push_back(
        {getFrom("[::1]x.example.test" + port), 400, {"DENY", "[::1]x.example.test" + port, 0}});
    for (const std::string& request :
         {connectRequest("[127.0.0.1]" + port), getFrom("[127.0.0.1]" + port)})
        cases.push_back({request, 400, {"DENY", "[127.0.0.1]" + port, 0}});
    cases.push_back(
        {getFrom("::ffff:127.0.0.1" + port), 400, {"DENY", "::ffff:127.0.0.1" + port, 0}});

    std::vector<Decision> want;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const bool tunnel = c.request.starts_with("CONNECT");
        std::string reply;
        if (tunnel && c.status == 200) {
            const int fd = connectTo(proxy.port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(sendAll(
                fd, c.request + "GET /headers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
            reply = readToEnd(fd);
            ::close(fd);
        } else {
            reply = exchange(proxy.port(), c.request);
        }
        if (c.status == 200) {
            const std::string head = tunnel ? "HTTP/1.1 200 Connection Established\r\n\r\n" : "";
            EXPECT_TRUE(reply.starts_with(head + "HTTP/1.1 200 OK\r\n")) << reply;
            EXPECT_NE(reply.find("\r\n\r\nTarget: /headers\n"), std::string::npos) << reply;
        } else if (c.status == 403) {
            EXPECT_EQ(reply, textReply(403, kNotAllowed));
        } else {
            EXPECT_EQ(reply, textReply(400, tunnel ? "boxwarden: bad CONNECT target"
                                                   : "boxwarden: bad host"));
        }
        want.push_back(c.audit);
    }
    expectAudit(proxy.auditLines(), want);
}

}  // namespace
