#include <fmt/format.h>

#include "proxy/address.h"
#include "proxy/handlers.h"
#include "proxy/tunnel.h"

namespace boxwarden::proxy {

namespace {

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

}  // namespace

awaitable<bool> handleConnect(Runtime& rt, Exchange& ex) {
    Server& server = rt.server;
    const std::string target(ex.request().target());
    auto [host, portText] = connectTarget(target);
    const auto port = parsePort(portText);
    const auto checked = parseHost(host);
    if (!port || !checked) {
        server.verdict("DENY", host, 0);
        co_return co_await replyText(ex, http::status::bad_request,
                                     "boxwarden: bad CONNECT target");
    }
    if (!server.allowed(host, *port)) {
        server.verdict("DENY", host, *port);
        co_return co_await replyText(ex, http::status::forbidden,
                                     "boxwarden: destination not in the sandbox allowlist");
    }
    auto upstream = co_await dial(server.dialer(), *checked, std::to_string(*port));
    if (!upstream) {
        // An admitted destination that cannot be reached is recorded as DENY.
        server.verdict("DENY", host, *port);
        co_return co_await replyText(
            ex, http::status::bad_gateway,
            fmt::format("boxwarden: upstream dial failed: {}", upstream.error()));
    }
    server.verdict("ALLOW", host, *port);

    // The connection leaves the HTTP server here: from now on it carries the
    // tunnel's bytes, starting with those already read past the request.
    tcp::socket client = ex.client.release_socket();
    std::string early(static_cast<const char*>(ex.buffer.data().data()), ex.buffer.size());
    ex.buffer.clear();
    ex.buffer.shrink_to_fit();
    error_code ec;
    co_await asio::async_write(client, asio::buffer(kEstablished), noThrow(ec));
    if (ec) {
        client.close(ec);
        upstream->close(ec);
        co_return false;
    }
    co_await runTunnel(std::move(client), std::move(*upstream), std::move(early));
    co_return false;
}

}  // namespace boxwarden::proxy
