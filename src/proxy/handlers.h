// The request handlers of the serving code and what they share.
#pragma once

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

// A plain-text reply: the status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff" and the message plus a line feed.
awaitable<bool> replyText(Exchange& ex, http::status status, std::string_view message);

// The header names removed from forwarded requests and their responses.
bool isHopHeader(std::string_view name);

}  // namespace boxwarden::proxy
