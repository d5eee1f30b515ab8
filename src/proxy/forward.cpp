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
#include "proxy/relay.h"
#include "proxy/target.h"

namespace boxwarden::proxy {

namespace {

constexpr std::uint32_t kResponseHeaderLimit = 1 << 20;
// Pieces of a body that must be parsed (chunked, or ended by a close).
constexpr std::size_t kChunk = 1 << 16;
// Room for a typical response header and a small body in one read.
constexpr std::size_t kResponseFirstRead = 16 * 1024;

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
    if (allowReuse) {
        auto executor = co_await asio::this_coro::executor;
        if (auto socket = rt.pool.take(dialTarget, executor)) {
            co_return std::make_unique<Upstream>(
                Upstream{beast::tcp_stream(std::move(*socket)), {}, true});
        }
    }
    auto socket = co_await dial(rt.server.dialer(), host, port);
    if (!socket) co_return fail(std::move(socket).error());
    co_return std::make_unique<Upstream>(
        Upstream{beast::tcp_stream(std::move(*socket)), {}, false});
}

// A header in the wire format: the start line, every field, the blank line.
template <bool isRequest>
std::string wireHeader(const http::header<isRequest>& h) {
    std::string out;
    if constexpr (isRequest) {
        out.append(h.method_string()).append(" ").append(h.target()).append(" HTTP/1.1\r\n");
    } else {
        const std::string_view reason =
            h.reason().empty() ? http::obsolete_reason(h.result()) : h.reason();
        out.append(fmt::format("HTTP/1.1 {} ", h.result_int())).append(reason).append("\r\n");
    }
    for (const auto& field : h) {
        out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    }
    return out.append("\r\n");
}

http::request_header<> upstreamRequest(const http::request<http::buffer_body>& in,
                                       RequestParser& parser, const AbsoluteTarget& t) {
    http::request_header<> out;
    out.method_string(in.method_string());
    out.target(t.requestURI);
    out.version(11);
    for (const auto& field : in) {
        if (isHopHeader(field.name_string()) || beast::iequals(field.name_string(), "Host"))
            continue;
        out.insert(field.name_string(), field.value());
    }
    out.set(http::field::host, t.authority);
    if (parser.chunked()) out.set(http::field::transfer_encoding, "chunked");
    return out;
}

// The length of a body that is not chunked and says how long it is.
template <class Parser>
std::optional<std::uint64_t> knownLength(const Parser& parser) {
    if (parser.chunked() || !parser.content_length()) return std::nullopt;
    return *parser.content_length();
}

bool expectsContinue(const http::request<http::buffer_body>& req) {
    const auto it = req.find(http::field::expect);
    return it != req.end() && beast::iequals(it->value(), "100-continue");
}

// Writes `head` followed by as much of the body as `buffered` already holds
// (at most `length` bytes), in one write, and drops those bytes from it.
// Returns how many body bytes went.
awaitable<std::size_t> writeHeadAndBuffered(tcp::socket& to, const std::string& head,
                                            beast::flat_buffer& buffered, std::uint64_t length,
                                            error_code& ec) {
    const std::size_t now =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffered.size(), length));
    const std::array<asio::const_buffer, 2> pieces = {asio::buffer(head),
                                                      asio::buffer(buffered.data().data(), now)};
    co_await asio::async_write(to, pieces, noThrow(ec));
    buffered.consume(now);
    co_return now;
}

// Where a parsed body stopped: a failed read or a failed write.
struct BodyEnd {
    error_code read;
    error_code write;
    bool ok() const { return !read && !write; }
};

// Passes a body that must be parsed (chunked, or ended by a close) from a
// parser to `to` as it arrives: as chunks when `chunked`, else as it is. The
// parser's body buffer is `piece`, kChunk bytes.
template <class Stream, class Parser>
awaitable<BodyEnd> pumpParsedBody(Stream& from, beast::flat_buffer& buffer, Parser& parser,
                                  tcp::socket& to, bool chunked, char* piece) {
    BodyEnd end;
    auto& body = parser.get().body();
    while (!parser.is_done()) {
        body.data = piece;
        body.size = kChunk;
        buffer.reserve(kChunk);  // reads as large as the pieces
        co_await http::async_read_some(from, buffer, parser, noThrow(end.read));
        if (end.read == http::error::need_buffer) end.read = {};
        if (end.read) co_return end;
        const std::size_t n = kChunk - body.size;
        if (n == 0) continue;
        if (chunked) {
            const std::string size = fmt::format("{:x}\r\n", n);
            const std::array<asio::const_buffer, 3> pieces = {
                asio::buffer(size), asio::buffer(piece, n), asio::buffer("\r\n", 2)};
            co_await asio::async_write(to, pieces, noThrow(end.write));
        } else {
            co_await asio::async_write(to, asio::buffer(piece, n), noThrow(end.write));
        }
        if (end.write) co_return end;
    }
    if (chunked) co_await asio::async_write(to, asio::buffer("0\r\n\r\n", 5), noThrow(end.write));
    co_return end;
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
    const std::string head = wireHeader(upstreamRequest(req, ex.parser, *target));
    const bool bodyless = ex.parser.is_done();
    // A body of known length passes from socket to socket; any other is parsed.
    const std::optional<std::uint64_t> requestLength = knownLength(ex.parser);
    std::unique_ptr<char[]> piece;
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
        tcp::socket& upstream = up->stream.socket();

        if (!bodyless && expectsContinue(req) && req.version() == 11) {
            co_await asio::async_write(
                ex.client, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                noThrow(ec));
            if (ec) co_return false;
        }
        // The header leaves with what is already here of the body, in one write.
        const std::uint64_t length = bodyless ? 0 : requestLength.value_or(0);
        const std::size_t sent =
            co_await writeHeadAndBuffered(upstream, head, ex.buffer, length, ec);
        if (ec && retryable) continue;
        if (ec) {
            co_await replyText(ex, http::status::bad_gateway, failure(ec));
            co_return false;
        }
        if (!bodyless && requestLength) {
            ec = co_await relay(ex.client.socket(), upstream, *requestLength - sent);
            if (ec) {
                co_await replyText(ex, http::status::bad_gateway, failure(ec));
                co_return false;
            }
            ex.bodyRelayed = true;
        } else if (!bodyless) {
            piece.reset(new char[kChunk]);
            const BodyEnd end = co_await pumpParsedBody(ex.client, ex.buffer, ex.parser, upstream,
                                                        true, piece.get());
            if (end.read) co_return false;  // the client is gone or sent a broken body
            if (end.write) {
                co_await replyText(ex, http::status::bad_gateway, failure(end.write));
                co_return false;
            }
        }

        // Interim 1xx replies (a 100 Continue the client's Expect asked for)
        // are not passed on; the final reply follows them.
        up->buffer.reserve(kResponseFirstRead);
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
    http::response_header<> reply;
    reply.version(11);
    reply.result(upstreamReply.result_int());
    reply.reason(upstreamReply.reason());
    for (const auto& field : upstreamReply) {
        if (!isHopHeader(field.name_string())) reply.insert(field.name_string(), field.value());
    }
    const unsigned status = upstreamReply.result_int();
    const bool hasBody = req.method() != http::verb::head && status != 204 && status != 304 &&
                         (status < 100 || status > 199);
    // A body of known length passes from socket to socket, after what came
    // with the header; any other is parsed and sent on as it arrives.
    const std::optional<std::uint64_t> length = hasBody ? knownLength(*response) : std::nullopt;
    bool keepClient = ex.reusable();
    bool chunked = false;
    if (hasBody && !length) {
        // Without a length the body is delimited by chunks, or for an
        // HTTP/1.0 client by closing the connection.
        if (req.version() == 11) {
            reply.set(http::field::transfer_encoding, "chunked");
            chunked = true;
        } else {
            keepClient = false;
        }
    }
    if (!keepClient) {
        reply.set(http::field::connection, "close");
    } else if (req.version() == 10) {
        reply.set(http::field::connection, "keep-alive");
    }

    tcp::socket& upstream = up->stream.socket();
    const std::size_t sent = co_await writeHeadAndBuffered(ex.client.socket(), wireHeader(reply),
                                                           up->buffer, length.value_or(0), ec);
    if (ec) co_return false;
    bool upstreamDone = !hasBody || response->is_done();
    if (length) {
        ec = co_await relay(upstream, ex.client.socket(), *length - sent);
        // Cut short: only closing tells the client.
        if (ec) co_return false;
        upstreamDone = true;
    } else if (hasBody) {
        if (!piece) piece.reset(new char[kChunk]);
        const BodyEnd end = co_await pumpParsedBody(up->stream, up->buffer, *response,
                                                    ex.client.socket(), chunked, piece.get());
        if (!end.ok()) co_return false;
        upstreamDone = true;
    }

    if (upstreamDone && response->keep_alive() && up->buffer.size() == 0) {
        rt.pool.put(dialTarget, up->stream.release_socket());
    }
    co_return keepClient;
}

}  // namespace boxwarden::proxy
