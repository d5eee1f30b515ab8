#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <limits>
#include <memory>
#include <optional>

#include "proxy/address.h"
#include "proxy/handlers.h"
#include "proxy/target.h"

namespace boxwarden::proxy {

namespace {

constexpr std::size_t kChunk = 1 << 16;
constexpr std::uint32_t kResponseHeaderLimit = 1 << 20;

constexpr std::array<std::string_view, 9> kHopHeaders = {
    "Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Proxy-Connection",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

using ResponseParser = http::response_parser<http::buffer_body>;

// The upstream side of one forwarded request.
struct Upstream {
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    bool reused = false;
};

std::string failure(const error_code& ec) {
    return fmt::format("boxwarden: upstream request failed: {}", describe(ec));
}

// A connection to exactly the destination that was checked (never one of the
// transport's own choosing): an idle one kept from an earlier request when
// there is one, else a new one.
awaitable<Result<std::unique_ptr<Upstream>>> connectUpstream(Runtime& rt,
                                                             const std::string& dialTarget,
                                                             const Host& host,
                                                             const std::string& port,
                                                             bool allowReuse) {
    auto executor = co_await asio::this_coro::executor;
    if (allowReuse) {
        if (auto fd = rt.pool.take(dialTarget)) {
            error_code ec;
            tcp::socket socket(executor);
            socket.assign(tcp::v6(), *fd, ec);  // the protocol value only tags the object
            if (!ec) {
                auto up = std::make_unique<Upstream>(
                    Upstream{beast::tcp_stream(std::move(socket)), {}, true});
                co_return up;
            }
            ::close(*fd);
        }
    }
    auto socket = co_await dial(rt.server.dialer(), host, port);
    if (!socket) co_return fail(std::move(socket).error());
    co_return std::make_unique<Upstream>(
        Upstream{beast::tcp_stream(std::move(*socket)), {}, false});
}

http::request<http::buffer_body> upstreamRequest(const http::request<http::buffer_body>& in,
                                                 RequestParser& parser, const AbsoluteTarget& t) {
    http::request<http::buffer_body> out;
    out.method_string(in.method_string());
    out.target(t.requestURI);
    out.version(11);
    for (const auto& field : in) {
        if (isHopHeader(field.name_string()) || beast::iequals(field.name_string(), "Host"))
            continue;
        out.insert(field.name_string(), field.value());
    }
    out.set(http::field::host, t.authority);
    if (parser.chunked()) {
        out.chunked(true);
    } else if (auto length = parser.content_length()) {
        out.content_length(*length);
    }
    return out;
}

bool expectsContinue(const http::request<http::buffer_body>& req) {
    const auto it = req.find(http::field::expect);
    return it != req.end() && beast::iequals(it->value(), "100-continue");
}

}  // namespace

bool isHopHeader(std::string_view name) {
    for (auto hop : kHopHeaders) {
        if (beast::iequals(name, hop)) return true;
    }
    return false;
}

awaitable<bool> handlePlainHTTP(Runtime& rt, Exchange& ex) {
    Server& server = rt.server;
    auto& req = ex.request();
    const auto target = parseAbsoluteTarget(req.target());
    if (!target) {
        co_return co_await replyText(ex, http::status::bad_request,
                                     "boxwarden: this is a forward proxy");
    }
    if (target->scheme != "http") {
        server.verdict("DENY", target->host, defaultPort(target->scheme));
        co_return co_await replyText(
            ex, http::status::bad_request,
            "boxwarden: only http:// is forwarded as a plain request; use CONNECT for " +
                target->scheme);
    }
    int port = 80;
    if (!target->port.empty()) {
        const auto named = parsePort(target->port);
        if (!named) {
            server.verdict("DENY", target->host, 0);
            co_return co_await replyText(ex, http::status::bad_request, "boxwarden: bad port");
        }
        port = *named;
    }
    const auto& checked = target->named;
    if (!checked) {
        server.verdict("DENY", target->host, 0);
        co_return co_await replyText(ex, http::status::bad_request, "boxwarden: bad host");
    }
    if (!server.allowed(target->host, port)) {
        server.verdict("DENY", target->host, port);
        co_return co_await replyText(ex, http::status::forbidden,
                                     "boxwarden: destination not in the sandbox allowlist");
    }
    // Recorded before the upstream request: a request that then fails
    // upstream stays an admitted one.
    server.verdict("ALLOW", target->host, port);

    const std::string portText = std::to_string(port);
    const std::string dialTarget = joinHostPort(target->host, portText);
    auto out = upstreamRequest(req, ex.parser, *target);
    const bool bodyless = ex.parser.is_done();
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    error_code ec;

    // Send the request; a kept connection that the server has meanwhile
    // dropped is replaced once, which is safe while no body has been read.
    std::unique_ptr<Upstream> up;
    std::optional<ResponseParser> response;
    for (int attempt = 0;; ++attempt) {
        auto connected = co_await connectUpstream(rt, dialTarget, *checked, portText, attempt == 0);
        if (!connected) {
            co_return co_await replyText(
                ex, http::status::bad_gateway,
                fmt::format("boxwarden: upstream request failed: {}", connected.error()));
        }
        up = std::move(*connected);
        const bool retryable = up->reused && bodyless;

        if (!bodyless && expectsContinue(req) && req.version() == 11) {
            co_await asio::async_write(
                ex.client, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                noThrow(ec));
            if (ec) co_return false;
        }
        // The body passes through as it arrives, in pieces of at most kChunk;
        // the header goes out with the first piece, in one write.
        http::request_serializer<http::buffer_body> sr(out);
        bool stale = false;
        while (!sr.is_done()) {
            if (!ex.parser.is_done()) {
                req.body().data = chunk.get();
                req.body().size = kChunk;
                co_await http::async_read_some(ex.client, ex.buffer, ex.parser, noThrow(ec));
                if (ec == http::error::need_buffer) ec = {};
                if (ec) co_return false;  // the client is gone or sent a broken body
                out.body().data = chunk.get();
                out.body().size = kChunk - req.body().size;
                out.body().more = !ex.parser.is_done();
                if (out.body().size == 0 && out.body().more) continue;
            } else {
                out.body().data = nullptr;
                out.body().size = 0;
                out.body().more = false;
            }
            co_await http::async_write(up->stream, sr, noThrow(ec));
            if (ec == http::error::need_buffer) ec = {};
            if (ec && retryable) {
                stale = true;
                break;
            }
            if (ec) {
                co_await replyText(ex, http::status::bad_gateway, failure(ec));
                co_return false;
            }
        }
        if (stale) continue;

        // Interim 1xx replies (a 100 Continue the client's Expect asked for)
        // are not passed on; the final reply follows them.
        up->stream.expires_after(server.transport().responseHeaderTimeout);
        for (;;) {
            response.emplace();
            response->header_limit(kResponseHeaderLimit);
            response->body_limit(std::numeric_limits<std::uint64_t>::max());
            if (req.method() == http::verb::head) response->skip(true);
            co_await http::async_read_header(up->stream, up->buffer, *response, noThrow(ec));
            if (ec) break;
            const unsigned status = response->get().result_int();
            if (status < 100 || status > 199 || status == 101) break;
        }
        up->stream.expires_never();
        if (ec && retryable &&
            (ec == http::error::end_of_stream || ec == asio::error::connection_reset)) {
            continue;
        }
        if (ec == beast::error::timeout) {
            co_return co_await replyText(
                ex, http::status::bad_gateway,
                "boxwarden: upstream request failed: timeout awaiting response headers");
        }
        if (ec) co_return co_await replyText(ex, http::status::bad_gateway, failure(ec));
        break;
    }

    auto& upstreamReply = response->get();
    http::response<http::buffer_body> reply;
    reply.version(11);
    reply.result(upstreamReply.result_int());
    reply.reason(upstreamReply.reason());
    for (const auto& field : upstreamReply) {
        if (!isHopHeader(field.name_string())) reply.insert(field.name_string(), field.value());
    }
    const unsigned status = upstreamReply.result_int();
    const bool hasBody = req.method() != http::verb::head && status != 204 && status != 304 &&
                         (status < 100 || status > 199);
    bool keepClient = ex.reusable();
    if (hasBody && !response->content_length()) {
        // Without a length the body is delimited by chunks, or for an
        // HTTP/1.0 client by closing the connection.
        if (req.version() == 11) {
            reply.chunked(true);
        } else {
            keepClient = false;
        }
    }
    reply.keep_alive(keepClient);

    http::response_serializer<http::buffer_body> rs(reply);
    bool upstreamOk = true;
    // As with the request, the header leaves with the first piece of body.
    while (!rs.is_done()) {
        if (!response->is_done()) {
            upstreamReply.body().data = chunk.get();
            upstreamReply.body().size = kChunk;
            co_await http::async_read_some(up->stream, up->buffer, *response, noThrow(ec));
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                upstreamOk = false;
                break;
            }
            reply.body().data = chunk.get();
            reply.body().size = kChunk - upstreamReply.body().size;
            reply.body().more = !response->is_done();
            if (reply.body().size == 0 && reply.body().more) continue;
        } else {
            reply.body().data = nullptr;
            reply.body().size = 0;
            reply.body().more = false;
        }
        co_await http::async_write(ex.client, rs, noThrow(ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return false;
    }
    if (!upstreamOk) co_return false;  // the reply is cut short; only closing tells the client

    if (response->keep_alive() && response->is_done() && up->buffer.size() == 0) {
        tcp::socket socket = up->stream.release_socket();
        const int fd = socket.release(ec);
        if (!ec) rt.pool.put(dialTarget, fd);
    }
    co_return keepClient;
}

}  // namespace boxwarden::proxy
