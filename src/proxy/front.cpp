#include "proxy/front.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <vector>

#include "proxy/log.h"
#include "proxy/splice.h"

namespace boxwarden::proxy {

namespace {

namespace bi = boost::intrusive;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kEventBatch = 64;
// Everything a socket will report, once: edge-triggered, so each report means
// something changed, and the flags below keep what was last learnt.
constexpr std::uint32_t kSocketEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

error_code errnoCode(int code) {
    return {code, boost::system::system_category()};
}

bool passingAcceptError(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM ||
           code == ECONNABORTED || code == EINTR || code == EPROTO || code == EPERM;
}

struct FrontTunnel;

// One socket of a tunnel, as far as epoll has told: each flag holds until a
// call finds the socket otherwise.
struct TunnelSide {
    FrontTunnel* tunnel;
    int fd = -1;
    bool readable = false;
    bool writable = false;
    bool peerClosed = false;  // the peer's FIN came before the last report

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        readable = writable = peerClosed = false;
    }
};

// One direction of a tunnel.
struct Flow {
    std::string pending;  // read but not yet written
    std::size_t written = 0;
    Pipe pipe;
    std::size_t inPipe = 0;
    bool bulk = false;      // a read filled the copying buffer: splice from now on
    bool noSplice = false;  // these sockets do not splice, or no pipe was to be had
    bool ended = false;     // the source ended right after what was read
};

using AllHook = bi::list_base_hook<bi::tag<struct AllTunnels>, bi::link_mode<bi::auto_unlink>>;
using DialHook = bi::list_base_hook<bi::tag<struct Dialing>, bi::link_mode<bi::auto_unlink>>;

struct FrontTunnel : AllHook, DialHook {
    enum class State { resolving, connecting, open, closed };
    State state = State::resolving;
    TunnelSide client{this};
    TunnelSide upstream{this};
    Flow up;    // client to upstream; begins with the bytes sent after the request
    Flow down;  // upstream to client

    // Until the tunnel opens: the decision and the dialing.
    std::string host;  // as the request wrote it
    int port = 0;
    Host destination;
    bool keepAlive = false;  // whether the connection outlives a failed dial
    unsigned version = 11;
    std::vector<tcp::endpoint> endpoints;
    std::size_t next = 0;
    error_code lastError;
    Clock::time_point deadline;

    ~FrontTunnel() {
        client.close();
        upstream.close();
    }
};

template <class Hook>
using TunnelList = bi::list<FrontTunnel, bi::base_hook<Hook>, bi::constant_time_size<false>>;

class EpollFront final : public Front {
  public:
    EpollFront(Runtime& rt, asio::io_context& io, int listener, Fatal fatal)
        : rt_(rt),
          io_(io),
          listener_(listener),
          fatal_(std::move(fatal)),
          poller_(io, ::epoll_create1(EPOLL_CLOEXEC)),
          dialTimer_(io),
          acceptPause_(io) {
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &size);
        v6_ = bound.ss_family == AF_INET6;
        watchListener();
        waitForEvents();
    }

    ~EpollFront() override {
        while (!all_.empty()) delete &all_.front();  // unlinks itself
        ::close(listener_);
    }

  private:
    // --- the event loop -----------------------------------------------------

    void waitForEvents() {
        poller_.async_wait(asio::posix::descriptor_base::wait_read, [this](const error_code& ec) {
            if (ec) return;  // the front is going away
            drain();
            waitForEvents();
        });
    }

    // Takes every event there is: Asio watches this set edge-triggered, so
    // it must be left empty before the next wait.
    void drain() {
        epoll_event events[kEventBatch];
        for (;;) {
            const int n = ::epoll_wait(poller_.native_handle(), events, kEventBatch, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (int i = 0; i < n; ++i) dispatch(events[i]);
            reap();
        }
    }

    void dispatch(const epoll_event& event) {
        if (event.data.ptr == nullptr) {
            acceptOne();
            return;
        }
        TunnelSide& side = *static_cast<TunnelSide*>(event.data.ptr);
        FrontTunnel& t = *side.tunnel;
        if (t.state == FrontTunnel::State::closed) return;  // ended earlier in this batch
        const std::uint32_t e = event.events;
        if (e & (EPOLLIN | EPOLLERR | EPOLLHUP)) side.readable = true;
        if (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) side.writable = true;
        if (e & (EPOLLRDHUP | EPOLLHUP)) side.peerClosed = true;
        if (t.state == FrontTunnel::State::connecting) {
            connectDone(t, e);  // only the upstream socket is registered yet
            return;
        }
        carry(t);
    }

    // Frees the tunnels that ended: only once no event of the batch can
    // still name them.
    void reap() { dead_.clear(); }

    bool watch(int fd, void* data, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.ptr = data;
        return ::epoll_ctl(poller_.native_handle(), EPOLL_CTL_ADD, fd, &event) == 0;
    }

    // --- accepting ----------------------------------------------------------

    // Level-triggered, one connection per report: the report comes again
    // while more wait, and no accept is made only to fail.
    void watchListener() {
        if (!watch(listener_, nullptr, EPOLLIN)) fatal_(errnoCode(errno));
    }

    void acceptOne() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            acceptDelay_ = 0ms;
            serveFirstRequest(fd);
            return;
        }
        const int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK) return;
        if (!passingAcceptError(code)) {
            ::epoll_ctl(poller_.native_handle(), EPOLL_CTL_DEL, listener_, nullptr);
            fatal_(errnoCode(code));
            return;
        }
        // Out of descriptors, or another passing failure: pause accepting
        // and retry, from 5 ms doubling to 1 s, instead of ending the server.
        acceptDelay_ =
            acceptDelay_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(acceptDelay_ * 2, 1s);
        logLine(fmt::format("boxwarden proxy: accept error: {}; retrying in {}ms",
                            describe(errnoCode(code)), acceptDelay_.count()));
        ::epoll_ctl(poller_.native_handle(), EPOLL_CTL_DEL, listener_, nullptr);
        acceptPause_.expires_after(acceptDelay_);
        acceptPause_.async_wait([this](const error_code& ec) {
            if (!ec) watchListener();
        });
    }

    // The listener defers each connection until its first bytes arrive, so
    // the request head is usually there to read at once.
    void serveFirstRequest(int fd) {
        char* buffer = copyBuffer();
        const ssize_t n = ::recv(fd, buffer, kCopyChunk, 0);
        if (n == 0 || (n < 0 && !wouldBlock())) {
            ::close(fd);
            return;
        }
        const std::string_view received(buffer, n < 0 ? 0 : static_cast<std::size_t>(n));
        if (!received.starts_with("CONNECT ") || !startTunnel(fd, received)) {
            handOff(fd, std::string(received));
        }
    }

    void handOff(int fd, std::string received) {
        tcp::socket socket(io_);
        error_code ec;
        socket.assign(v6_ ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        startSession(rt_, std::move(socket), std::move(received));
    }

    // --- deciding and dialing -----------------------------------------------

    // Takes on a whole, well-formed CONNECT request that the rules admit;
    // false (nothing done) for anything else.
    bool startTunnel(int fd, std::string_view received) {
        RequestParser parser;
        parser.header_limit(kHeaderLimit);
        error_code ec;
        const std::size_t used = parser.put(asio::buffer(received.data(), received.size()), ec);
        if (ec || !parser.is_header_done()) return false;
        const auto& request = parser.get();
        if (request.method_string() != "CONNECT") return false;
        if (request.version() != 10 && request.version() != 11) return false;
        const auto target = request.target();
        ConnectDecision decision =
            decideConnect(rt_.server, std::string_view(target.data(), target.size()));
        if (!decision.destination) return false;

        auto* t = new FrontTunnel();
        all_.push_back(*t);
        t->client.fd = fd;
        t->host = std::move(decision.host);
        t->port = decision.port;
        t->destination = std::move(*decision.destination);
        t->keepAlive = request.keep_alive() && parser.is_done();
        t->version = request.version();
        t->up.pending.assign(received.substr(used));
        if (t->destination.literal()) {
            t->endpoints.push_back(
                literalEndpoint(t->destination, static_cast<unsigned short>(t->port)));
            beginConnecting(*t);
        } else {
            resolve(*t);
        }
        return true;
    }

    void resolve(FrontTunnel& t) {
        // Nothing ends a tunnel while its name is looked up: the client's
        // socket is not watched until the tunnel opens.
        asio::co_spawn(
            io_, resolveName(t.destination, std::to_string(t.port)),
            [this, &t](std::exception_ptr failure, Result<tcp::resolver::results_type> endpoints) {
                if (failure) {
                    end(t);
                } else if (!endpoints) {
                    dialFailed(t, endpoints.error());
                } else {
                    for (const auto& e : *endpoints) t.endpoints.push_back(e.endpoint());
                    beginConnecting(t);
                }
                reap();
            });
    }

    // The connect timeout covers every address of the name in turn.
    void beginConnecting(FrontTunnel& t) {
        t.state = FrontTunnel::State::connecting;
        t.deadline = Clock::now() + rt_.server.dialer().timeout;
        dialing_.push_back(t);
        armDialTimer();
        connectNext(t);
    }

    void connectNext(FrontTunnel& t) {
        while (t.next < t.endpoints.size()) {
            const tcp::endpoint& endpoint = t.endpoints[t.next++];
            const int fd = ::socket(endpoint.protocol().family(),
                                    SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                t.lastError = errnoCode(errno);
                continue;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            t.upstream.fd = fd;
            // A connection made at once is reported writable by epoll all
            // the same.
            if ((::connect(fd, endpoint.data(), endpoint.size()) == 0 || errno == EINPROGRESS) &&
                watch(fd, &t.upstream, kSocketEvents)) {
                return;
            }
            t.lastError = errnoCode(errno);
            t.upstream.close();
        }
        dialFailed(t, connectFailure(t.destination, std::to_string(t.port), t.lastError));
    }

    void connectDone(FrontTunnel& t, std::uint32_t events) {
        if (events & (EPOLLERR | EPOLLHUP)) {
            int code = 0;
            socklen_t size = sizeof code;
            ::getsockopt(t.upstream.fd, SOL_SOCKET, SO_ERROR, &code, &size);
            t.lastError = errnoCode(code != 0 ? code : ECONNREFUSED);
            t.upstream.close();
            connectNext(t);
            return;
        }
        if (events & EPOLLOUT) opened(t);
    }

    // One timer for every dial of the worker: all share one timeout, so the
    // list of dials is in deadline order and the timer waits for its head.
    void armDialTimer() {
        if (dialTimerArmed_ || dialing_.empty()) return;
        dialTimerArmed_ = true;
        dialTimer_.expires_at(dialing_.front().deadline);
        dialTimer_.async_wait([this](const error_code& ec) {
            if (ec) return;  // the front is going away
            dialTimerArmed_ = false;
            const auto now = Clock::now();
            while (!dialing_.empty() && dialing_.front().deadline <= now) {
                FrontTunnel& t = dialing_.front();
                t.upstream.close();
                dialFailed(t, connectFailure(t.destination, std::to_string(t.port),
                                             beast::error::timeout));
            }
            reap();
            armDialTimer();
        });
    }

    // An admitted destination that cannot be reached is recorded as DENY and
    // answered 502; a connection that may carry another request goes on to
    // the HTTP session, with what the client sent after this request.
    void dialFailed(FrontTunnel& t, const Error& error) {
        t.DialHook::unlink();
        rt_.server.verdict("DENY", t.host, t.port);
        const std::string reply = formatTextReply(http::status::bad_gateway,
                                                  dialFailedMessage(error), t.keepAlive, t.version);
        const int fd = std::exchange(t.client.fd, -1);
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(reply.size()) &&
            t.keepAlive) {
            handOff(fd, std::move(t.up.pending));
        } else {
            ::close(fd);
        }
        end(t);
    }

    void opened(FrontTunnel& t) {
        t.DialHook::unlink();
        t.state = FrontTunnel::State::open;
        std::vector<tcp::endpoint>().swap(t.endpoints);
        rt_.server.verdict("ALLOW", t.host, t.port);
        std::string().swap(t.host);
        t.upstream.writable = true;
        if (!watch(t.client.fd, &t.client, kSocketEvents)) {
            end(t);
            return;
        }
        // Its registration reports whatever the client sent meanwhile.
        t.client.writable = true;
        t.down.pending = kEstablished;
        carry(t);
    }

    // --- carrying bytes ------------------------------------------------------

    // There is no half-close: the end of either direction ends both.
    void carry(FrontTunnel& t) {
        if (!pump(t.down, t.upstream, t.client) || !pump(t.up, t.client, t.upstream)) end(t);
    }

    // Moves what it can from `from` to `to`; false once the flow is over
    // (the source ended and all it sent is passed on, or either side failed).
    static bool pump(Flow& f, TunnelSide& from, TunnelSide& to) {
        for (;;) {
            if (f.written < f.pending.size()) {  // what was read leaves first
                if (!to.writable) return true;
                const ssize_t n = ::send(to.fd, f.pending.data() + f.written,
                                         f.pending.size() - f.written, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (!wouldBlock()) return false;
                    to.writable = false;
                    return true;
                }
                f.written += static_cast<std::size_t>(n);
                if (f.written < f.pending.size()) {
                    to.writable = false;  // its buffer is full
                    return true;
                }
                std::string().swap(f.pending);
                f.written = 0;
                continue;
            }
            if (f.inPipe > 0) {
                if (!to.writable) return true;
                const ssize_t n = ::splice(f.pipe.fds[0], nullptr, to.fd, nullptr, f.inPipe,
                                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (!wouldBlock()) return false;
                    to.writable = false;
                    return true;
                }
                f.inPipe -= static_cast<std::size_t>(n);
                continue;
            }
            if (f.ended) return false;
            if (!from.readable) return true;
            if (f.bulk) {
                const ssize_t n = ::splice(from.fd, nullptr, f.pipe.fds[1], nullptr, kPipeSize,
                                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (n == 0) return false;
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (wouldBlock()) {
                        from.readable = false;
                        return true;
                    }
                    if (errno != EINVAL && errno != ENOSYS) return false;
                    f.bulk = false;  // copy to the end instead
                    f.noSplice = true;
                    continue;
                }
                f.inPipe = static_cast<std::size_t>(n);
                continue;
            }
            char* buffer = copyBuffer();
            const ssize_t n = ::recv(from.fd, buffer, kCopyChunk, 0);
            if (n == 0) return false;
            if (n < 0) {
                if (errno == EINTR) continue;
                if (!wouldBlock()) return false;
                from.readable = false;
                return true;
            }
            const auto got = static_cast<std::size_t>(n);
            if (got < kCopyChunk) {
                // The socket is drained: the next read would find nothing,
                // or only the end when the FIN was reported before this read.
                from.readable = false;
                f.ended = from.peerClosed;
            } else if (!f.noSplice) {
                f.bulk = f.pipe.fds[0] >= 0 || f.pipe.open();
                f.noSplice = !f.bulk;
            }
            std::size_t done = 0;
            if (to.writable) {
                const ssize_t sent = ::send(to.fd, buffer, got, MSG_NOSIGNAL);
                if (sent >= 0) {
                    done = static_cast<std::size_t>(sent);
                    if (done < got) to.writable = false;  // its buffer is full
                } else if (wouldBlock()) {
                    to.writable = false;
                } else if (errno != EINTR) {
                    return false;
                }
            }
            // The receiver is slow: the rest leaves the shared buffer.
            if (done < got) f.pending.assign(buffer + done, got - done);
        }
    }

    void end(FrontTunnel& t) {
        if (t.state == FrontTunnel::State::closed) return;
        t.state = FrontTunnel::State::closed;
        t.client.close();
        t.upstream.close();
        t.AllHook::unlink();
        t.DialHook::unlink();
        dead_.emplace_back(&t);
    }

    Runtime& rt_;
    asio::io_context& io_;
    int listener_;
    bool v6_ = false;
    Fatal fatal_;
    asio::posix::stream_descriptor poller_;
    asio::steady_timer dialTimer_;
    bool dialTimerArmed_ = false;
    asio::steady_timer acceptPause_;
    std::chrono::milliseconds acceptDelay_{0};
    TunnelList<AllHook> all_;
    TunnelList<DialHook> dialing_;
    std::vector<std::unique_ptr<FrontTunnel>> dead_;
};

}  // namespace

std::unique_ptr<Front> Front::start(Runtime& rt, asio::io_context& io, int listener, Fatal fatal) {
    return std::make_unique<EpollFront>(rt, io, listener, std::move(fatal));
}

}  // namespace boxwarden::proxy
