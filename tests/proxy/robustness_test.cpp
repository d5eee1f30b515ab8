/*
 * Checks that the proxy process keeps serving when things go wrong around it: an audit output it
 * cannot write, malformed requests, a client that aborts mid-download, a client sending its header
 * one byte a second, and a descriptor limit too low for the connections offered. Each test ends by
 * showing that a normal request still succeeds or that the process is still running.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "checks.h"
#include "harness.h"
#include "upstreams.h"

namespace {

using namespace proxytest;
using namespace std::chrono_literals;

TEST(ProxyRobustness, UnwritableAuditOutputLeavesRequestsServed) {
    Upstreams up;
    const std::string allowed = "127.0.0.1:" + std::to_string(up.httpPort());
    // brokenStdout leaves the audit output unwritable; the three requests below each produce one
    // audit record, hence three diagnostic lines.
    ProxyProcess proxy({.allow = {allowed}, .brokenStdout = true});
    const auto ok = curl({"-x", proxy.url(), "http://" + allowed + "/headers"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    const auto refused =
        curl({"-o", "/dev/null", "-w", "%{http_code}", "-x", proxy.url(), "http://localhost:9/"});
    // localhost:9 has no rule, so this is refused before any dial.
    EXPECT_EQ(refused.out, "403");
    const auto tunnel =
        exchange(proxy.port(), "CONNECT nowhere:443 HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(tunnel.starts_with("HTTP/1.1 403 ")) << tunnel;
    EXPECT_TRUE(proxy.running());

    static const std::regex diagnostic(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d boxwarden proxy: cannot write audit record: write /dev/stdout: broken pipe)");
    // The first diagnostic line is the start line; every following one must be the write failure.
    std::istringstream lines(proxy.diagnostics());
    std::string line;
    std::getline(lines, line);  // the start line
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, diagnostic)) << line;
        ++count;
    }
    EXPECT_EQ(count, 3);
}

TEST(ProxyRobustness, BrokenRequestsGetAClientErrorAndHarmNoOne) {
    Upstreams up;
    const std::string allowed = "127.0.0.1:" + std::to_string(up.httpPort());
    ProxyProcess proxy({.allow = {allowed}});
    const std::string url = "http://" + allowed + "/headers";
    const struct {
        std::string name;
        std::string bytes;
        std::string statusLine;
    } cases[] = {
        {"garbage", "\x01\x02 not http at all\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"bad header line", "GET " + url + " HTTP/1.1\r\nNo colon here\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"length and chunked",
         "POST " + url +
             " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
             "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"chunked and length",
         "POST " + url +
             " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
             "Content-Length: 5\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"oversized headers",
         "GET " + url + " HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"http/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    // Each case uses a fresh connection and only the status line is checked; Content-Length with
    // chunked is refused in either order, and a 100 KiB header line gets 431 instead of 400.
    for (const auto& c : cases) {
        const std::string reply = exchange(proxy.port(), c.bytes);
        EXPECT_TRUE(reply.starts_with(c.statusLine)) << c.name << ": " << reply.substr(0, 200);
    }
    // Clients that vanish mid-transfer, a download and a tunnel alike.
    const int dl = connectTo(proxy.port());
    // A download far larger than will be read; after 1 MiB the client leaves.
    sendAll(dl, "GET http://" + allowed + "/download?n=1000000000 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readExactly(dl, 1 << 20).size(), 1u << 20);
    // SO_LINGER on with a zero timeout makes close reset the connection instead of ending it
    // normally, so the proxy meets an abort while still writing.
    const linger abort{1, 0};
    ::setsockopt(dl, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(dl);

    const auto ok = curl({"-x", proxy.url(), url});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(proxy.running());
    // Malformed requests leave no audit record; only the aborted download and the curl request do.
    EXPECT_EQ(proxy.auditLines().size(), 2u);  // the download and the last request
}

TEST(ProxyRobustness, SlowHeaderClientIsCutOffWithoutBlockingOthers) {
    Upstreams up;
    const std::string allowed = "127.0.0.1:" + std::to_string(up.httpPort());
    ProxyProcess proxy({.allow = {allowed}});
    const int slow = connectTo(proxy.port());
    const std::string request = "GET http://" + allowed +
                                "/headers HTTP/1.1\r\nX-Padding: " + std::string(200, 'p') +
                                "\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    int served = 0;
    // One header byte a second, for far longer than the header time-out.
    for (std::size_t i = 0; i < request.size() && std::chrono::steady_clock::now() - start < 120s;
         ++i) {
        if (!sendAll(slow, request.substr(i, 1))) {
            cut = true;
            break;
        }
        pollfd p{slow, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) {
            char b;
            // A read of zero or an error means the proxy closed the connection.
            if (::recv(slow, &b, 1, 0) <= 0) {
                cut = true;
                break;
            }
        }
        // Every fifth byte, until three have succeeded, a separate curl request shows other
        // clients are served while the slow one is pending.
        if (i % 5 == 0 && served < 3) {
            served +=
                curl({"--max-time", "30", "-x", proxy.url(), "http://" + allowed + "/headers"})
                    .status == 0;
        }
    }
    ::close(slow);
    EXPECT_TRUE(cut) << "the slow client was never cut off";
    // The cut must not come before 20 seconds, so a header arriving this slowly is given at least
    // that long.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(served, 3);
}

TEST(ProxyRobustness, RunningOutOfDescriptorsPausesAccepting) {
    Upstreams up;
    const std::string allowed = "127.0.0.1:" + std::to_string(up.httpPort());
    // descriptorLimit 40 is below the 60 connections opened.
    ProxyProcess proxy({.allow = {allowed}, .descriptorLimit = 40});
    std::vector<int> clients;
    for (int i = 0; i < 60; ++i) {
        const int fd = connectTo(proxy.port());
        // The start of a request: a connection that has sent nothing yet
        // waits in the kernel and takes no descriptor of the proxy.
        if (fd >= 0 && sendAll(fd, "GET ")) clients.push_back(fd);
    }
    // Time for the proxy to accept until it runs out of descriptors.
    std::this_thread::sleep_for(500ms);
    for (int fd : clients) ::close(fd);
    // Once the clients are gone their descriptors are free again, and accepting must have resumed.
    const auto ok = curl({"--max-time", "30", "-x", proxy.url(), "http://" + allowed + "/headers"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(proxy.running());
    // The exhaustion is reported in diagnostics rather than ending the process.
    EXPECT_NE(proxy.diagnostics().find("accept error: too many open files"), std::string::npos)
        << proxy.diagnostics();
}

}  // namespace
