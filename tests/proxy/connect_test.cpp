/*
 * Drives the proxy's CONNECT handling end to end over loopback. Each test starts the proxy as a
 * child process with an allowlist, opens tunnels through raw sockets, curl or Asio coroutines, and
 * checks the reply bytes, the data echoed through the tunnel and the audit lines the proxy writes
 * to its standard output. Upstreams supplies the servers the tunnels reach, and checks.h turns
 * expected decisions into exact replies and audit lines. The audit is read only after all traffic,
 * and expectAudit needs its sequence numbers to follow request order, so requests go one
 * connection at a time except in the thousand-tunnel test, which checks only the set of numbers.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio's coroutine frames

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <set>
#include <thread>
#include <utility>

#include "checks.h"
#include "harness.h"
#include "upstreams.h"

namespace {

using namespace proxytest;

// The exact reply that opens a tunnel; tests read precisely this many bytes before treating what
// follows as tunnelled data.
const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
// Body of every 403 here; textReply appends a newline and counts it in Content-Length.
const std::string kNotAllowed = "boxwarden: destination not in the sandbox allowlist";

// The target goes into the request line and Host unchanged, so malformed targets such as a
// missing, zero or named port reach the proxy as written.
std::string connectRequest(const std::string& target) {
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n";
}

// Thirteen targets run in order, each on its own connection, and each adds one expected decision,
// so the audit must hold thirteen lines numbered 1 to 13 in this order.
TEST(ProxyConnect, DecidesEveryKindOfTarget) {
    if (!canIsolateNames()) GTEST_SKIP() << "needs root and unshare for a private /etc/hosts";
    Upstreams up;
    const std::string echo = std::to_string(up.echoPort());
    const std::string closed = std::to_string(freePort());
    ProxyProcess proxy({.allow = {"*.example.test:" + echo, "exact.test:" + echo, "noport.test:443",
                                  "127.0.0.1:" + closed},
                        .names = {"api.example.test", "deep.api.example.test", "example.test",
                                  "exact.test", "noport.test"}});
    const int e = up.echoPort();
    const int c = std::stoi(closed);
    // Worked readings of the table: a target without a port is audited with 443, so exact.test is
    // refused because its rule names the echo port; ports 0 and 70000 and the named port https are
    // rejected as bad targets and audited with port 0; the host is audited lowercased, but a
    // trailing dot is kept and matches no rule.
    const struct {
        std::string target;
        int status;         // 200: tunnel established and echoing
        std::string reply;  // the whole reply, or the message's start for 502
        // A dial that fails after the rules admitted the target is still audited as DENY.
        Decision audit;
    } cases[] = {
        {"api.example.test:" + echo, 200, "", {"ALLOW", "api.example.test", e}},
        {"DEEP.API.Example.TEST:" + echo, 200, "", {"ALLOW", "deep.api.example.test", e}},
        {"EXACT.test:" + echo, 200, "", {"ALLOW", "exact.test", e}},
        {"example.test:" + echo, 403, textReply(403, kNotAllowed), {"DENY", "example.test", e}},
        {"api.example.test:" + closed,
         403,
         textReply(403, kNotAllowed),
         {"DENY", "api.example.test", c}},
        {"exact.test.:" + echo, 403, textReply(403, kNotAllowed), {"DENY", "exact.test.", e}},
        {"exact.test", 403, textReply(403, kNotAllowed), {"DENY", "exact.test", 443}},
        {"noport.test", 502, "boxwarden: upstream dial failed: ", {"DENY", "noport.test", 443}},
        {"exact.test:0",
         400,
         textReply(400, "boxwarden: bad CONNECT target"),
         {"DENY", "exact.test", 0}},
        {"exact.test:70000",
         400,
         textReply(400, "boxwarden: bad CONNECT target"),
         {"DENY", "exact.test", 0}},
        {"Exact.test:https",
         400,
         textReply(400, "boxwarden: bad CONNECT target"),
         {"DENY", "exact.test", 0}},
        {"127.0.0.1:" + closed, 502, "boxwarden: upstream dial failed: ", {"DENY", "127.0.0.1", c}},
        {"unknown.example.test:" + echo,
         502,
         "boxwarden: upstream dial failed: ",
         {"DENY", "unknown.example.test", e}},
    };
    std::vector<Decision> want;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        // Every request asks to close, so each case needs a fresh connection.
        const int fd = connectTo(proxy.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, connectRequest(k.target)));
        if (k.status == 200) {
            EXPECT_EQ(readExactly(fd, kEstablished.size()), kEstablished);
            // The ping carries the target, so each tunnel's echo differs from the others'.
            const std::string ping = "ping " + k.target;
            ASSERT_TRUE(sendAll(fd, ping));
            EXPECT_EQ(readExactly(fd, ping.size()), ping);
        } else if (k.status == 502) {
            // The text after the prefix comes from the networking layer and varies, so only the
            // head and the prefix are checked.
            expectTextReplyPrefix(readToEnd(fd), 502, k.reply);
        } else {
            // Relies on the proxy closing after its reply, so the whole stream equals the expected
            // text.
            EXPECT_EQ(readToEnd(fd), k.reply);
        }
        ::close(fd);
        // Refused and failed cases are audited too, so every case adds exactly one decision.
        want.push_back(k.audit);
    }
    expectAudit(proxy.auditLines(), want);
}

TEST(ProxyConnect, CurlReachesTlsServerThroughTunnel) {
    TlsServer tls;
    const std::string port = std::to_string(tls.port());
    ProxyProcess proxy({.allow = {"127.0.0.1:" + port}});
    // -p makes curl ask for a CONNECT tunnel and -k lets it accept the test server's certificate;
    // the check looks for s_server in what came back through the tunnel.
    const auto ok = curl({"-k", "-p", "-x", proxy.url(), "https://127.0.0.1:" + port + "/"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("s_server"), std::string::npos) << ok.out;

    // curl asks for the tunnel, is refused and says so.
    const auto refused = curl({"-k", "-p", "-x", proxy.url(), "https://localhost:" + port + "/"});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("403"), std::string::npos) << refused.err;
    expectAudit(proxy.auditLines(),
                {{"ALLOW", "127.0.0.1", tls.port()}, {"DENY", "localhost", tls.port()}});
}

TEST(ProxyConnect, BytesSentRightAfterConnectReachUpstreamFirst) {
    Upstreams up;
    const std::string target = "127.0.0.1:" + std::to_string(up.echoPort());
    ProxyProcess proxy({.allow = {target}});
    const int fd = connectTo(proxy.port());
    // The request and the first tunnel bytes in one segment, as a client
    // that does not wait for the reply sends them.
    const std::string early = "early bytes\r\n\r\nand more";
    // The early bytes contain their own blank line, so the proxy must end the request at the first
    // one and forward everything after it into the tunnel.
    ASSERT_TRUE(
        sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n" + early));
    // The echo returns the early bytes right after the reply, so both are read as one run.
    EXPECT_EQ(readExactly(fd, kEstablished.size() + early.size()), kEstablished + early);
    ASSERT_TRUE(sendAll(fd, "later"));
    EXPECT_EQ(readExactly(fd, 5), "later");
    // Ending the client's side ends the tunnel: the proxy closes its side too.
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readToEnd(fd), "");
    ::close(fd);
}

TEST(ProxyConnect, BulkTransfersPassIntactBothWays) {
    // Far more than one read's worth, so the tunnel moves on from copying
    // small messages to moving the bulk from socket to socket.
    constexpr std::size_t kSize = 48 << 20;
    Upstreams up;
    const std::string target = "127.0.0.1:" + std::to_string(up.echoPort());
    ProxyProcess proxy({.allow = {target}});
    const int fd = connectTo(proxy.port());
    ASSERT_TRUE(sendAll(fd, connectRequest(target)));
    ASSERT_EQ(readExactly(fd, kEstablished.size()), kEstablished);
    // Each byte comes from its offset, so a lost, repeated or swapped chunk shows up as a
    // mismatch.
    std::string payload(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) payload[i] = patternByte(i);
    // The echo sends everything back while the rest is still being sent.
    std::thread writer([&] { sendAll(fd, payload); });
    const std::string back = readExactly(fd, kSize, 120);
    writer.join();
    ::close(fd);
    ASSERT_EQ(back.size(), kSize);
    // std::mismatch is safe here because the sizes were asserted equal; it reports the offset of
    // the first wrong byte.
    EXPECT_TRUE(back == payload) << "first difference at byte "
                                 << std::mismatch(back.begin(), back.end(), payload.begin()).first -
                                        back.begin();
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One tunnel: open it, wait until every tunnel is open, then echo a payload
// unique to this tunnel through it.
asio::awaitable<void> tunnelClient(int proxyPort, std::string target, int id,
                                   std::atomic<int>& opened, int total, std::atomic<int>& intact) {
    // Every failure returns early without counting, so a broken tunnel shows up as opened or
    // intact falling short of the total.
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    boost::system::error_code ec;
    co_await s.async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxyPort)},
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
    // Reads exactly the length of the established reply, so no echoed bytes are taken with it.
    std::string reply(kEstablished.size(), '\0');
    co_await asio::async_read(s, asio::buffer(reply),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec || reply != kEstablished) co_return;
    // Counted only once the tunnel is confirmed open.
    ++opened;
    asio::steady_timer wait(ex);
    // Barrier: all tunnels hold open at the same time before any payload moves. If one never
    // opens, the others keep polling until run_for ends the run.
    while (opened < total) {
        wait.expires_after(std::chrono::milliseconds(20));
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::string payload(16 * 1024, '\0');
    // Seeding the pattern with the id gives each tunnel different bytes, so data crossed between
    // tunnels fails the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = patternByte(i * 7 + static_cast<unsigned>(id));
    std::string back(payload.size(), '\0');
    // The whole 16 KiB is written before any of it is read back.
    co_await asio::async_write(s, asio::buffer(payload),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_await asio::async_read(s, asio::buffer(back), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && back == payload) ++intact;
}

TEST(ProxyConnect, ThousandTunnelsEchoAtOnce) {
    // Each tunnel costs this process two descriptors (client and echo side).
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit to the hard one; the assertion below catches a hard limit that is
    // still too low.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    constexpr int kTunnels = 1000;
    // Requires 3000, leaving room beyond the 2000 descriptors the tunnels take.
    ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(3 * kTunnels)) << "descriptor limit too low";

    Upstreams up;
    const std::string target = "127.0.0.1:" + std::to_string(up.echoPort());
    ProxyProcess proxy({.allow = {target}});
    asio::io_context io;
    std::atomic<int> opened{0};
    std::atomic<int> intact{0};
    for (int i = 0; i < kTunnels; ++i) {
        asio::co_spawn(io, tunnelClient(proxy.port(), target, i, opened, kTunnels, intact),
                       asio::detached);
    }
    // Bounded: a tunnel that never opens must not hang the test.
    io.run_for(std::chrono::seconds(120));
    // Both counters are read after run_for returns, whether every coroutine finished or the time
    // ran out.
    EXPECT_EQ(opened.load(), kTunnels);
    EXPECT_EQ(intact.load(), kTunnels);

    const auto lines = proxy.auditLines();
    // The order of the lines is not checked because the tunnels open concurrently. A thousand
    // distinct numbers with the smallest 1 and the largest 1000 means each of 1 to 1000 appears
    // once.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTunnels));
    std::set<long long> seqs;
    for (const auto& line : lines) {
        const auto a = parseAudit(line);
        EXPECT_EQ(a.decision.verdict, "ALLOW");
        seqs.insert(a.seq);
    }
    EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kTunnels));
    EXPECT_EQ(*seqs.begin(), 1);
    EXPECT_EQ(*seqs.rbegin(), kTunnels);
}

}  // namespace
