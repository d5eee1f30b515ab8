// The request handlers of the serving code and what they share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proxy/net.h"
#include "proxy/pool.h"

namespace boxwarden::proxy {

// What a connection's handlers reach besides the connection itself.
struct Runtime {
    Server& server;
    IdlePool& pool;
};

using RequestParser = http::request_parser<http::buffer_body>;

// The most a request head may take.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// One request on a client connection: the connection, the bytes read from it
// beyond the request's header, and the parser that holds the header.
struct Exchange {
    beast::tcp_stream& client;
    beast::flat_buffer& buffer;
    RequestParser& parser;

    // Set when a handler passed the request's body on itself, past the parser.
    bool bodyRelayed = false;

    auto& request() { return parser.get(); }
    // Whether the connection can carry another request after this one.
    bool reusable() { return parser.get().keep_alive() && (parser.is_done() || bodyRelayed); }
};

// Each handler returns whether the client connection stays open for another
// request.
awaitable<bool> ServeHTTP(Runtime& rt, Exchange& ex);
awaitable<bool> handleConnect(Runtime& rt, Exchange& ex);
awaitable<bool> handlePlainHTTP(Runtime& rt, Exchange& ex);

// The reply to an admitted CONNECT once its destination is connected.
inline constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// What a CONNECT request's target comes to: the destination to dial when
// admitted, otherwise the refusal to record (as DENY with host and port) and
// send.
struct ConnectDecision {
    std::string host;  // as the request wrote it, without brackets
    int port = 0;      // 0 when the target is bad
    std::optional<Host> destination;
    http::status refusal = http::status::ok;
    std::string_view message;
};
ConnectDecision decideConnect(const Server& server, std::string_view target);

// "boxwarden: upstream dial failed: " and the dialer's error.
std::string dialFailedMessage(const Error& error);

// Serves a connection from its first request on; `received` holds bytes
// already read from it. Runs on the socket's io_context.
void startSession(Runtime& rt, tcp::socket socket, std::string received);

// A plain-text reply: the status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff" and the message plus a line feed.
awaitable<bool> replyText(Exchange& ex, http::status status, std::string_view message);
// The bytes of such a reply: with "Connection: close" unless `keepAlive`,
// and "Connection: keep-alive" for an HTTP/1.0 client that keeps it.
std::string formatTextReply(http::status status, std::string_view message, bool keepAlive,
                            unsigned version);

// The header names removed from forwarded requests and their responses.
bool isHopHeader(std::string_view name);

}  // namespace boxwarden::proxy
