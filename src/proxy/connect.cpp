/*
 * Handles CONNECT requests. decideConnect turns the target into a ConnectDecision. handleConnect
 * then replies with a refusal, dials the checked destination, or hands the raw client socket to a
 * tunnel. Every outcome is recorded through server.verdict. Once the tunnel path is taken, the
 * coroutine returns false, so the connection is not served as HTTP again.
 */
#include <fmt/format.h>

#include "proxy/address.h"
#include "proxy/handlers.h"
#include "proxy/tunnel.h"

namespace boxwarden::proxy {

ConnectDecision decideConnect(const Server& server, std::string_view target) {
    auto [host, portText] = connectTarget(target);
    const auto port = parsePort(portText);
    const auto checked = parseHost(host);
    // Unparsable text yields port 0 and a 400; handleConnect still records it as DENY with that
    // port.
    if (!port || !checked) {
        return {std::move(host), 0, std::nullopt, http::status::bad_request,
                "boxwarden: bad CONNECT target"};
    }
    if (!server.allowed(host, *port)) {
        return {std::move(host), *port, std::nullopt, http::status::forbidden,
                "boxwarden: destination not in the sandbox allowlist"};
    }
    // Only this path fills destination, which handleConnect uses as its test for admission.
    return {std::move(host), *port, checked, http::status::ok, {}};
}

awaitable<bool> handleConnect(Runtime& rt, Exchange& ex) {
    Server& server = rt.server;
    const auto target = ex.request().target();
    const ConnectDecision decision =
        decideConnect(server, std::string_view(target.data(), target.size()));
    if (!decision.destination) {
        server.verdict("DENY", decision.host, decision.port);
        co_return co_await replyText(ex, decision.refusal, decision.message);
    }
    const std::string port = std::to_string(decision.port);
    auto upstream = co_await dial(server.dialer(), *decision.destination, port);
    if (!upstream) {
        // An admitted destination that cannot be reached is recorded as DENY.
        server.verdict("DENY", decision.host, decision.port);
        co_return co_await replyText(ex, http::status::bad_gateway,
                                     dialFailedMessage(upstream.error()));
    }
    server.verdict("ALLOW", decision.host, decision.port);

    // The connection leaves the HTTP server here: from now on it carries the
    // tunnel's bytes, starting with those already read past the request.
    tcp::socket client = ex.client.release_socket();
    // Bytes the HTTP reader already buffered past the request belong to the tunnel, so they are
    // copied out before the buffer is freed.
    std::string early(static_cast<const char*>(ex.buffer.data().data()), ex.buffer.size());
    ex.buffer.clear();
    ex.buffer.shrink_to_fit();
    error_code ec;
    co_await asio::async_write(client, asio::buffer(kEstablished), noThrow(ec));
    // If the 200 reply cannot be written, both sockets are closed and no tunnel starts.
    if (ec) {
        client.close(ec);
        upstream->close(ec);
        co_return false;
    }
    co_await runTunnel(std::move(client), std::move(*upstream), std::move(early));
    co_return false;
}

std::string dialFailedMessage(const Error& error) {
    return fmt::format("boxwarden: upstream dial failed: {}", error);
}

}  // namespace boxwarden::proxy
