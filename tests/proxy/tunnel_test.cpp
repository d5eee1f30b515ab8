// What a tunnel can get wrong between accepting the client and relaying its
// bytes: heads that arrive in pieces, dials that fail, hang or lose their
// client, receivers that fall behind, and running out of descriptors.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "checks.h"
#include "harness.h"
#include "upstreams.h"

namespace {

using namespace proxytest;
using namespace std::chrono_literals;

const std::string kOpen = "HTTP/1.1 200 Connection Established\r\n\r\n";

// The plain-text reply of a connection that stays open.
std::string keptTextReply(int status, const std::string& message) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
           "Content-Length: " +
           std::to_string(message.size() + 1) + "\r\n\r\n" + message + "\n";
}

// Echoes `text` through an open tunnel.
void expectEcho(int fd, const std::string& text) {
    ASSERT_TRUE(sendAll(fd, text));
    EXPECT_EQ(readExactly(fd, text.size()), text);
}

TEST(ProxyTunnel, HeadsSplitAnywhereStillOpenTheTunnel) {
    Upstreams up;
    const std::string target = "127.0.0.1:" + std::to_string(up.echoPort());
    ProxyProcess proxy({.allow = {target}});
    const std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    const std::string early = "early";
    const auto at = [&](std::string_view text) { return head.find(text); };
    const struct {
        std::string name;
        std::vector<std::size_t> cuts;  // offsets into head + early where a pause falls
    } cases[] = {
        {"whole", {}},
        {"inside the method", {4}},
        {"inside the target", {at(":") + 1}},
        {"between the last two line ends", {head.size() - 2}},
        {"after the head, before the early bytes", {head.size()}},
        {"every line apart", {at("\r\n") + 2, head.size() - 2, head.size()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = head + early;
        const int fd = connectTo(proxy.port());
        ASSERT_GE(fd, 0);
        std::size_t from = 0;
        for (std::size_t cut : c.cuts) {
            ASSERT_TRUE(sendAll(fd, bytes.substr(from, cut - from)));
            std::this_thread::sleep_for(100ms);
            from = cut;
        }
        ASSERT_TRUE(sendAll(fd, bytes.substr(from)));
        EXPECT_EQ(readExactly(fd, kOpen.size() + early.size()), kOpen + early);
        expectEcho(fd, "after " + c.name);
        ::close(fd);
    }
    const int e = up.echoPort();
    expectAudit(proxy.auditLines(),
                std::vector<Decision>(std::size(cases), {"ALLOW", "127.0.0.1", e}));
}

TEST(ProxyTunnel, FailedDialAnswersAndKeepsAConnectionThatMayBeKept) {
    Upstreams up;
    const int closed = freePort();
    const std::string refused = "127.0.0.1:" + std::to_string(closed);
    const std::string http = "127.0.0.1:" + std::to_string(up.httpPort());
    ProxyProcess proxy({.allow = {refused, http}});
    const std::string message =
        "boxwarden: upstream dial failed: dial tcp " + refused + ": connect: connection refused";
    // Sent in the same segment as the CONNECT, as a client that does not wait
    // would: it must be read as the next request, not lost with the dial.
    const std::string next = "GET http://" + http + "/headers HTTP/1.1\r\nHost: " + http +
                             "\r\nConnection: close\r\n\r\n";
    const struct {
        std::string name;
        std::string request;
        bool kept;
    } cases[] = {
        {"HTTP/1.1", "CONNECT " + refused + " HTTP/1.1\r\nHost: " + refused + "\r\n\r\n", true},
        {"Connection: close",
         "CONNECT " + refused + " HTTP/1.1\r\nHost: " + refused + "\r\nConnection: close\r\n\r\n",
         false},
        {"HTTP/1.0", "CONNECT " + refused + " HTTP/1.0\r\n\r\n", false},
    };
    std::vector<Decision> want;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connectTo(proxy.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.request + next));
        const std::string reply = readToEnd(fd);
        ::close(fd);
        want.push_back({"DENY", "127.0.0.1", closed});
        if (!c.kept) {
            EXPECT_EQ(reply, textReply(502, message));
            continue;
        }
        const std::string first = keptTextReply(502, message);
        EXPECT_EQ(reply.substr(0, first.size()), first);
        const std::string second = reply.substr(std::min(first.size(), reply.size()));
        EXPECT_TRUE(second.starts_with("HTTP/1.1 200 ")) << second;
        EXPECT_NE(second.find("Target: /headers"), std::string::npos) << second;
        want.push_back({"ALLOW", "127.0.0.1", up.httpPort()});
    }
    expectAudit(proxy.auditLines(), want);
}

// A listener whose queue is full: further connection attempts to it get no
// answer at all, so a dial to it can only time out.
class Unanswering {
  public:
    Unanswering() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 0);
        socklen_t size = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
        port_ = ntohs(addr.sin_port);
        // Fill the queue; the attempts beyond it stay pending and are closed.
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(fd);
        }
        std::this_thread::sleep_for(200ms);
    }
    ~Unanswering() {
        for (int fd : fillers_) ::close(fd);
        ::close(listener_);
    }
    int port() const { return port_; }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

TEST(ProxyTunnel, HangingDialTimesOutWhileOtherTunnelsRun) {
    Upstreams up;
    Unanswering silent;
    const std::string hanging = "127.0.0.1:" + std::to_string(silent.port());
    const std::string echo = "127.0.0.1:" + std::to_string(up.echoPort());
    ProxyProcess proxy({.allow = {hanging, echo}});
    const auto openTo = [&](const std::string& target) {
        const int fd = connectTo(proxy.port());
        EXPECT_TRUE(sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                                    "\r\nConnection: close\r\n\r\n"));
        return fd;
    };
    const auto start = std::chrono::steady_clock::now();
    const int waiting = openTo(hanging);
    // This client gives up while its dial is still pending.
    const int leaving = openTo(hanging);
    std::this_thread::sleep_for(300ms);
    ::close(leaving);
    // Meanwhile other tunnels open and carry bytes at once.
    const int working = openTo(echo);
    EXPECT_EQ(readExactly(working, kOpen.size(), 2), kOpen);
    expectEcho(working, "not held up");
    ::close(working);

    const std::string reply = readToEnd(waiting, 40);
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(waiting);
    EXPECT_EQ(reply, textReply(502, "boxwarden: upstream dial failed: dial tcp " + hanging +
                                        ": i/o timeout"));
    EXPECT_GE(waited, 14s);
    EXPECT_LT(waited, 30s);
    EXPECT_TRUE(proxy.running());
    // Both dials end as DENY, the one whose client left included.
    std::this_thread::sleep_for(500ms);
    std::map<std::string, int> verdicts;
    for (const auto& line : proxy.auditLines()) {
        const auto a = parseAudit(line);
        ++verdicts[a.decision.verdict + " " + std::to_string(a.decision.port)];
    }
    EXPECT_EQ(verdicts, (std::map<std::string, int>{{"ALLOW " + std::to_string(up.echoPort()), 1},
                                                    {"DENY " + std::to_string(silent.port()), 2}}));
}

TEST(ProxyTunnel, ReceiversThatFallBehindLoseNothing) {
    Upstreams up;
    const std::string target = "127.0.0.1:" + std::to_string(up.echoPort());
    ProxyProcess proxy({.allow = {target}});
    const struct {
        std::string name;
        std::size_t pieces;
        std::size_t pieceSize;
        int receiveBuffer;  // the client's SO_RCVBUF, 0 for the default
    } cases[] = {
        // Small messages, each read on its own, meet a full receiver: what
        // was read must wait in the proxy and leave first.
        {"pieces below the copying buffer", 128, 48 << 10, 64 << 10},
        {"bulk", 1, 16 << 20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connectTo(proxy.port());
        ASSERT_GE(fd, 0);
        if (c.receiveBuffer > 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &c.receiveBuffer, sizeof c.receiveBuffer);
        }
        ASSERT_TRUE(sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
        ASSERT_EQ(readExactly(fd, kOpen.size()), kOpen);
        std::string payload(c.pieces * c.pieceSize, '\0');
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = patternByte(i);
        // The client reads nothing for a second: the echo's replies back up
        // through the proxy, the echo stops reading, and the client's own
        // sending stalls, until it starts reading.
        std::thread writer([&] {
            for (std::size_t i = 0; i < c.pieces; ++i) {
                if (!sendAll(fd, std::string_view(payload).substr(i * c.pieceSize, c.pieceSize)))
                    return;
                if (c.pieces > 1) std::this_thread::sleep_for(1ms);
            }
        });
        std::this_thread::sleep_for(1s);
        const std::string back = readExactly(fd, payload.size(), 60);
        writer.join();
        ::close(fd);
        EXPECT_EQ(back.size(), payload.size());
        EXPECT_TRUE(back == payload);
    }
}

TEST(ProxyTunnel, ManyTunnelsUnderASmallDescriptorLimitEachGetAnAnswer) {
    Upstreams up;
    const std::string target = "127.0.0.1:" + std::to_string(up.echoPort());
    ProxyProcess proxy({.allow = {target}, .descriptorLimit = 48});
    constexpr int kClients = 60;  // each open tunnel takes two of the proxy's descriptors
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        const int fd = connectTo(proxy.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                                    "\r\nConnection: close\r\n\r\n"));
        clients.push_back(fd);
    }
    // Every client gets a working tunnel or a refusal, not silence: the ones
    // that wait for a descriptor get it as tunnels before them close.
    int opened = 0;
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!clients.empty() && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> polls;
        for (int fd : clients) polls.push_back({fd, POLLIN, 0});
        if (::poll(polls.data(), polls.size(), 1000) <= 0) continue;
        for (const auto& p : polls) {
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const std::string head = readExactly(p.fd, kOpen.size(), 5);
            if (head == kOpen) {
                expectEcho(p.fd, "tunnel " + std::to_string(p.fd));
                ++opened;
            } else {
                const std::string reply = head + readToEnd(p.fd, 5);
                expectTextReplyPrefix(reply, 502,
                                      "boxwarden: upstream dial failed: dial tcp " + target + ": ");
                EXPECT_TRUE(reply.ends_with(": too many open files\n")) << reply;
                ++refused;
            }
            ::close(p.fd);
            clients.erase(std::find(clients.begin(), clients.end(), p.fd));
        }
    }
    for (int fd : clients) ::close(fd);
    EXPECT_TRUE(clients.empty()) << clients.size() << " clients got no answer";
    EXPECT_EQ(opened + refused, kClients);
    EXPECT_GT(opened, 0);
    EXPECT_TRUE(proxy.running());
    // Afterwards the proxy serves as before.
    const int fd = connectTo(proxy.port());
    ASSERT_TRUE(sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    EXPECT_EQ(readExactly(fd, kOpen.size()), kOpen);
    expectEcho(fd, "after");
    ::close(fd);
    const auto lines = proxy.auditLines();
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kClients + 1));
}

}  // namespace
