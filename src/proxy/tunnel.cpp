/*
 * Relays a CONNECT tunnel with two coroutines that share one Tunnel. The caller copies upstream to
 * client, while a detached coroutine first sends the early bytes and then copies client to
 * upstream. Whichever direction ends first closes both sockets, which ends the other copy too.
 */
#include "proxy/tunnel.h"

#include <memory>

#include "proxy/relay.h"

namespace boxwarden::proxy {

namespace {

struct Tunnel {
    tcp::socket client;
    tcp::socket upstream;

    // There is no half-close: the end of either direction ends both.
    void close() {
        // Close failures are ignored, so the second close by the other direction does no harm.
        error_code ec;
        client.close(ec);
        upstream.close(ec);
    }
};

awaitable<void> pump(std::shared_ptr<Tunnel> t, tcp::socket& from, tcp::socket& to) {
    co_await relay(from, to, kUntilEnd, true);  // ends only when a side does
    t->close();
}

awaitable<void> clientToUpstream(std::shared_ptr<Tunnel> t, std::string early) {
    if (!early.empty()) {
        error_code ec;
        co_await asio::async_write(t->upstream, asio::buffer(early), noThrow(ec));
        if (ec) {
            t->close();
            co_return;
        }
        // Frees the early bytes before the long relay starts.
        std::string().swap(early);
    }
    co_await pump(t, t->client, t->upstream);
}

}  // namespace

awaitable<void> runTunnel(tcp::socket client, tcp::socket upstream, std::string early) {
    // The shared pointer keeps the sockets alive until both coroutines have finished.
    auto t = std::make_shared<Tunnel>(Tunnel{std::move(client), std::move(upstream)});
    asio::co_spawn(t->client.get_executor(), clientToUpstream(t, std::move(early)), asio::detached);
    co_await pump(t, t->upstream, t->client);
}

}  // namespace boxwarden::proxy
