#include <fmt/format.h>
#include <netinet/tcp.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/limits.h"
#include "base/signals.h"
#include "proxy/address.h"
#include "proxy/front.h"
#include "proxy/handlers.h"
#include "proxy/log.h"

namespace boxwarden::proxy {

namespace {

using namespace std::chrono_literals;

constexpr auto kHeaderTimeout = 30s;
// Room for a typical request header in one read.
constexpr std::size_t kRequestFirstRead = 4096;
constexpr auto kDrainTime = 1s;
constexpr std::size_t kDrainLimit = 1 << 20;

// A request the parser rejects gets a short reply in the style of the
// handlers' and the connection is closed: its framing can no longer be trusted.
awaitable<void> replyMalformed(beast::tcp_stream& stream, http::status status) {
    const std::string text =
        fmt::format("{} {}", static_cast<unsigned>(status), http::obsolete_reason(status));
    const std::string reply = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
        text, text);
    error_code ec;
    co_await asio::async_write(stream, asio::buffer(reply), noThrow(ec));
    if (ec) co_return;
    // Closing with unread request bytes would reset the connection and could
    // destroy the reply before the client reads it: end our side, then read
    // and drop what the client still sends, for a short while.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kDrainTime);
    char sink[4096];
    for (std::size_t drained = 0; drained < kDrainLimit;) {
        drained += co_await stream.async_read_some(asio::buffer(sink), noThrow(ec));
        if (ec) break;
    }
}

bool clientWentAway(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == beast::error::timeout ||
           ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == asio::error::broken_pipe;
}

// One client connection: requests one after another while the connection is
// kept alive, until a handler takes the connection over or either side ends.
awaitable<void> session(Runtime& rt, tcp::socket socket, std::string received) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    buffer.reserve(std::max(kRequestFirstRead, received.size()));
    buffer.commit(asio::buffer_copy(buffer.prepare(received.size()), asio::buffer(received)));
    std::string().swap(received);
    error_code ec;
    for (bool first = true;; first = false) {
        if (!first && buffer.size() == 0) {
            // A kept-alive connection may wait for its next request without
            // limit; the header clock starts with that request's first byte.
            co_await stream.socket().async_wait(tcp::socket::wait_read, noThrow(ec));
            if (ec) co_return;
        }
        RequestParser parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        stream.expires_after(kHeaderTimeout);
        co_await http::async_read_header(stream, buffer, parser, noThrow(ec));
        stream.expires_never();
        if (ec == http::error::header_limit) {
            co_await replyMalformed(stream, http::status::request_header_fields_too_large);
            co_return;
        }
        if (ec) {
            if (!clientWentAway(ec)) co_await replyMalformed(stream, http::status::bad_request);
            co_return;
        }
        // Only HTTP/1.x is spoken here (an HTTP/2 preface reads as version 2.0).
        const unsigned version = parser.get().version();
        if (version != 10 && version != 11) {
            co_await replyMalformed(stream, http::status::bad_request);
            co_return;
        }
        Exchange ex{stream, buffer, parser};
        const bool keepAlive = co_await ServeHTTP(rt, ex);
        if (!keepAlive) co_return;
    }
}

void logSessionFailure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        logLine(fmt::format("boxwarden proxy: connection failed: {}", e.what()));
    }
}

struct Listener {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::unique_ptr<IdlePool> pool;
    std::mutex mu;
    std::optional<Error> failure;  // under mu
};

awaitable<void> sweepIdle(IdlePool& pool) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        timer.expires_after(5s);
        error_code ec;
        co_await timer.async_wait(noThrow(ec));
        pool.sweep();
    }
}

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
// Accepted connections inherit it from their listener.
using NoDelay = asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_NODELAY>;
// A connection waits in the kernel until its first bytes arrive (or this many
// seconds pass), so that accepting it is followed by reading its request
// rather than by a wait for it: an HTTP client always speaks first.
using DeferAccept = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>;
constexpr int kDeferAcceptSeconds = 1;

// Opens, binds and listens. Every worker has a listener of its own on the same
// address, and the kernel deals the connections out among them.
error_code openListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack,
                        std::string_view& step) {
    error_code ec;
    step = "socket: ";
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.set_option(ReusePort(true), ec);
    acceptor.set_option(NoDelay(true), ec);
    acceptor.set_option(DeferAccept(kDeferAcceptSeconds), ec);
    step = "bind: ";
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

// Listens with the first of `acceptors`, then with the others on the address
// that the first one got. ":3128" listens on every address, IPv6 and IPv4 alike.
Result<void> listen(std::vector<tcp::acceptor>& acceptors, const std::string& address) {
    const auto listenErr = [&](std::string_view what, const error_code& ec) {
        return fail("listen tcp {}: {}{}", address, what, describe(ec));
    };
    auto split = splitHostPort(address);
    if (!split) return fail("listen tcp {}: {}", address, split.error());
    unsigned port = 0;
    if (!split->port.empty() && split->port != "0") {
        const auto parsed = parsePort(split->port);
        if (!parsed) return fail("listen tcp {}: unknown port", address);
        port = static_cast<unsigned>(*parsed);
    }
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
    if (split->host.empty()) {
        endpoints = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
    } else if (auto ip = asio::ip::make_address(split->host, ec); !ec) {
        endpoints = {tcp::endpoint(ip, port)};
    } else {
        asio::io_context resolving;
        tcp::resolver resolver(resolving);
        auto results = resolver.resolve(split->host, "", ec);
        if (ec) return fail("listen tcp {}: lookup {}: {}", address, split->host, describe(ec));
        for (const auto& r : results) endpoints.emplace_back(r.endpoint().address(), port);
    }
    std::string_view step;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const auto& endpoint = endpoints[i];
        const bool dualStack = endpoint.protocol() == tcp::v6() && split->host.empty();
        ec = openListener(acceptors[0], endpoint, dualStack, step);
        if (ec && i + 1 < endpoints.size()) continue;
        if (ec) return listenErr(step, ec);
        const tcp::endpoint bound = acceptors[0].local_endpoint(ec);
        for (std::size_t k = 1; k < acceptors.size() && !ec; ++k) {
            ec = openListener(acceptors[k], bound, dualStack, step);
        }
        // Should a further listener fail, its worker stays idle and the
        // others take every connection.
        if (ec) {
            logLine(
                fmt::format("boxwarden proxy: listen tcp {}: {}{}", address, step, describe(ec)));
        }
        return {};
    }
    return fail("listen tcp {}: no address", address);
}

}  // namespace

void startSession(Runtime& rt, tcp::socket socket, std::string received) {
    auto executor = socket.get_executor();
    asio::co_spawn(executor, session(rt, std::move(socket), std::move(received)),
                   logSessionFailure);
}

awaitable<bool> ServeHTTP(Runtime& rt, Exchange& ex) {
    if (ex.request().method_string() == "CONNECT") co_return co_await handleConnect(rt, ex);
    co_return co_await handlePlainHTTP(rt, ex);
}

std::string formatTextReply(http::status status, std::string_view message, bool keepAlive,
                            unsigned version) {
    std::string reply = fmt::format(
        "HTTP/1.1 {} {}\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Content-Length: {}\r\n",
        static_cast<unsigned>(status), http::obsolete_reason(status), message.size() + 1);
    if (!keepAlive) {
        reply += "Connection: close\r\n";
    } else if (version == 10) {
        reply += "Connection: keep-alive\r\n";
    }
    reply.append("\r\n").append(message).append("\n");
    return reply;
}

awaitable<bool> replyText(Exchange& ex, http::status status, std::string_view message) {
    const bool keep = ex.reusable();
    const std::string reply = formatTextReply(status, message, keep, ex.request().version());
    error_code ec;
    co_await asio::async_write(ex.client, asio::buffer(reply), noThrow(ec));
    co_return keep && !ec;
}

Result<void> Server::ListenAndServe(const std::string& address) {
    logLine(fmt::format("boxwarden proxy: sandbox={} run={} listen={} allowlist=[{}]", sandbox_,
                        run_, address, fmt::join(Rules(), " ")));
    // A peer that goes away mid-write must cost an error, not the process.
    ignoreSignal(SIGPIPE);

    Listener l;
    // One worker per processor this process may run on: more event loops
    // than processors gain nothing but their switching and a worse latency
    // tail.
    const unsigned workers = usableProcessors();
    for (unsigned i = 0; i < workers; ++i)
        l.contexts.push_back(std::make_unique<asio::io_context>(1));
    l.pool = std::make_unique<IdlePool>(transport_);
    Runtime rt{*this, *l.pool};

    try {
        std::vector<tcp::acceptor> acceptors;
        for (auto& context : l.contexts) acceptors.emplace_back(*context);
        TRY(listen(acceptors, address));
        std::vector<std::unique_ptr<Front>> fronts;  // destroyed before their io_contexts
        const auto fatal = [&l, address](const error_code& ec) {
            std::lock_guard lock(l.mu);
            if (!l.failure) l.failure = errorf("accept tcp {}: {}", address, describe(ec));
            for (auto& c : l.contexts) c->stop();
        };
        for (std::size_t i = 0; i < acceptors.size(); ++i) {
            if (!acceptors[i].is_open()) continue;
            acceptors[i].non_blocking(true);
            fronts.push_back(Front::start(rt, *l.contexts[i], acceptors[i].release(), fatal));
        }
        asio::co_spawn(*l.contexts[0], sweepIdle(*l.pool), asio::detached);

        std::vector<std::thread> threads;
        const auto work = [](asio::io_context& context) {
            auto guard = asio::make_work_guard(context);
            for (;;) {
                try {
                    context.run();
                    return;
                } catch (const std::exception& e) {
                    logLine(fmt::format("boxwarden proxy: {}", e.what()));
                }
            }
        };
        for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work, std::ref(*l.contexts[i]));
        work(*l.contexts[0]);
        for (auto& c : l.contexts) c->stop();
        for (auto& t : threads) t.join();
    } catch (const std::exception& e) {
        return fail("serve {}: {}", address, e.what());
    }
    std::lock_guard lock(l.mu);
    if (l.failure) return fail(*l.failure);
    return fail("serve {}: stopped", address);
}

}  // namespace boxwarden::proxy
