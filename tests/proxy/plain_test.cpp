/*
 * Drives a running proxy with plain HTTP requests whose target is an absolute http URL, and checks
 * what reaches the origin and what comes back. Each test starts the Upstreams origin servers, then
 * a ProxyProcess whose allow list holds host:port rules for them. It talks to the proxy through
 * raw sockets via exchange, connectTo and sendAll, or through curl with -x. The checks cover
 * allowlist verdicts and the audit records they leave, hop-by-hop headers, reuse and capping of
 * upstream connections, body framing, stray upstream bytes and 100 MiB bodies.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "checks.h"
#include "harness.h"
#include "upstreams.h"

namespace {

using namespace proxytest;

// The whole 403 body text; the cases compare full replies built by textReply, so this must match
// the proxy's wording byte for byte.
const std::string kNotAllowed = "boxwarden: destination not in the sandbox allowlist";

// Connection: close makes the proxy end the client connection after one reply, so exchange returns
// exactly that answer; host is a Host header that an absolute target must override, hence "x" in
// most cases.
std::string get(const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

TEST(ProxyPlain, DecidesEveryKindOfUrl) {
    // The rules name exact.test and api.example.test, which must resolve to the local upstream;
    // without a private hosts file that cannot happen, so the test is skipped rather than failed.
    if (!canIsolateNames()) GTEST_SKIP() << "needs root and unshare for a private /etc/hosts";
    Upstreams up;
    const int h = up.httpPort();
    const std::string http = std::to_string(h);
    const int c = freePort();
    const std::string closed = std::to_string(c);
    ProxyProcess proxy(
        {.allow = {"exact.test:" + http, "*.example.test:" + http, "127.0.0.1:" + closed},
         .names = {"exact.test", "api.example.test"}});
    // The audit column lists the decisions each request adds, in order: an http URL without a port
    // is judged at 80 and https at 443, ftp and out-of-range ports record 0, the uppercase host
    // with user information is recorded as exact.test, and an origin-form target records nothing.
    const struct {
        std::string request;
        int status;         // 200: forwarded
        std::string reply;  // the whole reply; for 502 the message's start; for 200 the target line
        std::vector<Decision> audit;
    } cases[] = {
        {get("http://exact.test:" + http + "/headers", "x"), 200, "", {{"ALLOW", "exact.test", h}}},
        {get("http://user:pw@EXACT.TEST:" + http + "/headers?q=1&r", "x"),
         200,
         "/headers?q=1&r\n",
         {{"ALLOW", "exact.test", h}}},
        {get("http://api.example.test:" + http + "/headers", "x"),
         200,
         "",
         {{"ALLOW", "api.example.test", h}}},
        {get("http://exact.test/headers", "exact.test"),
         403,
         textReply(403, kNotAllowed),
         {{"DENY", "exact.test", 80}}},
        {get("http://exact.test:" + closed + "/", "x"),
         403,
         textReply(403, kNotAllowed),
         {{"DENY", "exact.test", c}}},
        {get("https://exact.test/", "exact.test"),
         400,
         textReply(
             400, "boxwarden: only http:// is forwarded as a plain request; use CONNECT for https"),
         {{"DENY", "exact.test", 443}}},
        {get("ftp://Exact.test:21/", "exact.test"),
         400,
         textReply(400,
                   "boxwarden: only http:// is forwarded as a plain request; use CONNECT for ftp"),
         {{"DENY", "exact.test", 0}}},
        {get("http://exact.test:0/", "x"),
         400,
         textReply(400, "boxwarden: bad port"),
         {{"DENY", "exact.test", 0}}},
        {get("http://exact.test:99999/", "x"),
         400,
         textReply(400, "boxwarden: bad port"),
         {{"DENY", "exact.test", 0}}},
        {get("/headers", "exact.test:" + http),
         400,
         textReply(400, "boxwarden: this is a forward proxy"),
         {}},
        {get("http://127.0.0.1:" + closed + "/", "x"),
         502,
         "boxwarden: upstream request failed: ",
         {{"ALLOW", "127.0.0.1", c}}},
    };
    // Decisions gather in case order because all audit lines are compared once, after the last
    // case.
    std::vector<Decision> want;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request);
        const std::string reply = exchange(proxy.port(), k.request);
        if (k.status == 200) {
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
            // The origin sees the URL's authority (without user information) as Host.
            EXPECT_NE(reply.find(":" + http + "\n"), std::string::npos) << reply;
            // The client's own Host: x must be replaced, not passed along beside the new one.
            EXPECT_EQ(reply.find("Host: x\n"), std::string::npos) << reply;
            // The origin's body echoes the target it received; an empty reply field means
            // /headers, while the second case checks that the query "?q=1&r" survives and the user
            // information is gone.
            EXPECT_NE(reply.find("\r\n\r\nTarget: " + (k.reply.empty() ? "/headers\n" : k.reply)),
                      std::string::npos)
                << reply;
        } else if (k.status == 502) {
            // The 502 message ends with an operating-system error text, so only its start is
            // fixed.
            expectTextReplyPrefix(reply, 502, k.reply);
        } else {
            // 400 and 403 replies come from the proxy itself and are compared whole.
            EXPECT_EQ(reply, k.reply);
        }
        want.insert(want.end(), k.audit.begin(), k.audit.end());
    }
    expectAudit(proxy.auditLines(), want);
}

TEST(ProxyPlain, HopHeadersStayOnTheirSideAndRedirectsComeBack) {
    Upstreams up;
    const std::string origin = "http://127.0.0.1:" + std::to_string(up.httpPort());
    ProxyProcess proxy({.allow = {"127.0.0.1:" + std::to_string(up.httpPort())}});

    // -D - puts the received headers on stdout ahead of the body, and /headers answers with the
    // request headers the origin got; --proxy-user makes curl send Proxy-Authorization.
    const auto r =
        curl({"-D", "-", "-x", proxy.url(), "--proxy-user", "u:p", "-H", "Connection: keep-alive",
              "-H", "Te: trailers", "-H", "X-Mine: 1", origin + "/headers"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto split = r.out.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    // split + 2 keeps the last header line's CRLF, so "\r\nName:" patterns also match the last
    // header, as "\r\nX-Kept: yes\r\n" needs.
    const std::string head = r.out.substr(0, split + 2);
    const std::string seen = r.out.substr(split + 4);  // what the origin received
    for (const char* hop : {"Proxy-Authorization", "Proxy-Connection", "Connection", "Te"}) {
        // The origin lists one header per \n-terminated line; the leading "\n" anchors the name at
        // a line start, so a header such as X-Connection cannot count as Connection.
        EXPECT_EQ(seen.find("\n" + std::string(hop) + ":"), std::string::npos)
            << hop << " reached origin:\n"
            << seen;
    }
    // An end-to-end header passes while the hop-by-hop ones are dropped.
    EXPECT_NE(seen.find("X-Mine: 1\n"), std::string::npos) << seen;
    for (const char* hop :
         {"Keep-Alive", "Trailer", "Upgrade", "Proxy-Authenticate", "Transfer-Encoding"}) {
        EXPECT_EQ(head.find(std::string("\r\n") + hop + ":"), std::string::npos)
            << hop << " reached client:\n"
            << head;
    }
    // Ordinary response headers from the origin still reach the client.
    EXPECT_NE(head.find("\r\nX-Kept: yes\r\n"), std::string::npos) << head;

    // Without -L curl does not follow the redirect, so the 302 and its relative Location must come
    // back from the proxy unchanged rather than being followed by it.
    const auto moved =
        curl({"-D", "-", "-o", "/dev/null", "-x", proxy.url(), origin + "/redirect"});
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_TRUE(moved.out.starts_with("HTTP/1.1 302 Found\r\n")) << moved.out;
    EXPECT_NE(moved.out.find("\r\nLocation: /headers\r\n"), std::string::npos) << moved.out;
}

TEST(ProxyPlain, ConnectionsStayOpenOnBothSides) {
    Upstreams up;
    const std::string origin = "http://127.0.0.1:" + std::to_string(up.httpPort());
    ProxyProcess proxy({.allow = {"127.0.0.1:" + std::to_string(up.httpPort())}});
    // curl counts the connections each transfer had to open.
    const auto r = curl({"-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null", "-w",
                         "%{http_code} %{num_connects}\n", "-x", proxy.url(), origin + "/headers",
                         origin + "/redirect", origin + "/headers"});
    EXPECT_EQ(r.status, 0) << r.err;
    // num_connects is the number of new connections each transfer opened: 1 for the first, 0 for
    // the next two, so one client connection carried all three, the 302 included.
    EXPECT_EQ(r.out, "200 1\n302 0\n200 0\n");

    // A new client connection finds the upstream connection kept idle.
    const auto again = curl({"-x", proxy.url(), origin + "/headers"});
    // 4 is the three earlier requests plus this one, all served on one upstream connection.
    EXPECT_NE(again.out.find("Served-On-Connection: 4\n"), std::string::npos) << again.out;
}

TEST(ProxyPlain, AtMostSixteenUpstreamConnectionsStayIdle) {
    Upstreams up;
    const std::string origin = "http://127.0.0.1:" + std::to_string(up.httpPort());
    ProxyProcess proxy({.allow = {"127.0.0.1:" + std::to_string(up.httpPort())}});
    // Twenty requests in flight at once need twenty upstream connections;
    // their answers come back together.
    constexpr int kRequests = 20;
    std::vector<int> clients;
    for (int i = 0; i < kRequests; ++i) {
        // Every request goes on its own client connection before any reply is read, so none can
        // finish early and free its upstream connection for another.
        clients.push_back(connectTo(proxy.port()));
        ASSERT_TRUE(
            sendAll(clients.back(), "GET " + origin + "/gate?n=" + std::to_string(kRequests) +
                                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    }
    for (int fd : clients) {
        EXPECT_NE(readToEnd(fd).find("\r\n\r\nthrough\n"), std::string::npos);
        ::close(fd);
    }
    // Gives the proxy time to close the surplus upstream connections after the replies.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Sixteen are kept, the rest closed; the question itself comes directly.
    const auto open = curl({origin + "/open"});
    // 17 is the 16 idle upstream connections plus curl's own direct connection asking; the other
    // four were closed.
    EXPECT_EQ(open.out, "17\n");
}

TEST(ProxyPlain, EveryFramingOfABodyEndsWhereItShould) {
    Upstreams up;
    const std::string origin = "http://127.0.0.1:" + std::to_string(up.httpPort());
    ProxyProcess proxy({.allow = {"127.0.0.1:" + std::to_string(up.httpPort())}});
    // Each case ends with this request; its reply is only found whole if the previous body ended
    // at the right byte, and its Connection: close ends the exchange.
    const std::string next =
        "GET " + origin + "/headers?next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // The same 5000 bytes that /download?n=5000 is checked against.
    std::string pattern(5000, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = patternByte(i);
    // Where lastEnds is left out, as in the second case, it is false.
    const struct {
        std::string name;
        std::string requests;
        std::vector<std::string> parts;  // in this order
        bool lastEnds;                   // the last part ends the reply
    } cases[] = {
        {"a reply to HEAD has its length and no body",
         "HEAD " + origin + "/headers HTTP/1.1\r\nHost: x\r\n\r\n" + next,
         {"HTTP/1.1 200 OK\r\n", "\r\n\r\nHTTP/1.1 200 OK\r\n", "Target: /headers?next\n"},
         false},
        {"a body of known length ends where the next request begins",
         "POST " + origin + "/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + next,
         {"HTTP/1.1 200 OK\r\n", "\r\n\r\n5 " + sha256Hex("hello") + " lengthHTTP/1.1 200 OK\r\n",
          "Target: /headers?next\n"}},
        {"a chunked reply to an HTTP/1.0 client ends with the connection",
         "GET " + origin + "/download?n=5000 HTTP/1.0\r\n\r\n",
         {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n\r\n" + pattern},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = exchange(proxy.port(), c.requests);
        std::size_t at = 0;
        for (const auto& part : c.parts) {
            // Searching from the end of the previous match forces the parts to appear in the
            // listed order without overlapping.
            const auto found = reply.find(part, at);
            ASSERT_NE(found, std::string::npos) << "missing " << part << " in\n" << reply;
            at = found + part.size();
        }
        if (c.lastEnds) {
            // Nothing may follow the last part; in the HTTP/1.0 case the reply ends exactly with
            // the 5000 pattern bytes.
            EXPECT_EQ(at, reply.size()) << reply;
        }
        // No case passes Transfer-Encoding to the client: the reply to the HTTP/1.0 client is sent
        // unchunked and ended by closing.
        EXPECT_EQ(reply.find("Transfer-Encoding"), std::string::npos) << reply;
    }
}

TEST(ProxyPlain, BytesAnUpstreamSendsUnaskedNeverAnswerALaterRequest) {
    Upstreams up;
    const std::string origin = "http://127.0.0.1:" + std::to_string(up.httpPort());
    ProxyProcess proxy({.allow = {"127.0.0.1:" + std::to_string(up.httpPort())}});
    const int fd = connectTo(proxy.port());
    // No Connection: close here, so the client connection and its upstream stay open for the
    // second request.
    ASSERT_TRUE(sendAll(fd, "GET " + origin + "/stray HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Four bytes only confirm the reply has begun; the rest is read together with the second
    // reply.
    const std::string first = readExactly(fd, 4);  // start of the reply
    ASSERT_EQ(first, "HTTP");
    // Once the unasked reply has reached the idle upstream connection, the
    // next request must not be sent on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(sendAll(fd, "GET " + origin +
                                "/headers?next HTTP/1.1\r\nHost: x\r\n"
                                "Connection: close\r\n\r\n"));
    const std::string rest = readToEnd(fd);
    ::close(fd);
    // The first body, ok, is followed directly by the second reply, and the unasked bytes appear
    // nowhere in it.
    EXPECT_NE(rest.find("\r\n\r\nok\nHTTP/1.1 200 OK\r\n"), std::string::npos) << rest;
    EXPECT_NE(rest.find("Target: /headers?next\n"), std::string::npos) << rest;
    EXPECT_EQ(rest.find("stray!"), std::string::npos) << rest;
}

TEST(ProxyPlain, HundredMebibyteBodiesPassIntactBothWays) {
    // 100 << 20 is 104857600 bytes, so want reads "104857600 " followed by the file's hash.
    constexpr std::uint64_t kSize = 100ull << 20;
    Upstreams up;
    const std::string origin = "http://127.0.0.1:" + std::to_string(up.httpPort());
    ProxyProcess proxy({.allow = {"127.0.0.1:" + std::to_string(up.httpPort())}});
    TempDir dir;
    const std::string body = (dir / "body");
    writePatternFile(body, kSize);
    const std::string want = std::to_string(kSize) + " " + sha256File(body);

    // -T sends the file with a Content-Length, and /upload answers with count, hash and the
    // framing it saw, so " length" here and " chunked" below show the proxy kept the client's
    // framing.
    const auto sized = curl({"-X", "POST", "-T", body, "-x", proxy.url(), origin + "/upload"});
    EXPECT_EQ(sized.status, 0) << sized.err;
    EXPECT_EQ(sized.out, want + " length");
    const auto chunked = curl({"-X", "POST", "-T", body, "-H", "Transfer-Encoding: chunked", "-x",
                               proxy.url(), origin + "/upload"});
    EXPECT_EQ(chunked.status, 0) << chunked.err;
    EXPECT_EQ(chunked.out, want + " chunked");

    const std::string got = (dir / "got");
    const auto down =
        curl({"-o", got, "-x", proxy.url(), origin + "/download?n=" + std::to_string(kSize)});
    EXPECT_EQ(down.status, 0) << down.err;
    // The download is compared by hash rather than held in memory.
    EXPECT_EQ(sha256File(got), sha256File(body));

    // With a length the body moves from socket to socket; the upstream
    // connection then carries the next request, so it ended exactly there.
    const std::string gotSized = (dir / "got-sized");
    const auto again =
        curl({"-o", gotSized, "-x", proxy.url(),
              origin + "/download?n=" + std::to_string(kSize) + "&sized", origin + "/headers"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(sha256File(gotSized), sha256File(body));
    // 2 means /headers was the second request on the upstream connection that carried the sized
    // download, so the proxy stopped relaying at exactly kSize bytes.
    EXPECT_NE(again.out.find("Served-On-Connection: 2\n"), std::string::npos) << again.out;
}

}  // namespace
