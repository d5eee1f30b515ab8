// The byte relay of a CONNECT tunnel.
#pragma once

#include <string>

#include "proxy/net.h"

namespace boxwarden::proxy {

// Relays both directions until either ends, then closes both connections.
// `early` holds bytes the client sent after its CONNECT request; they reach
// the upstream before anything else. Runs on the connections' io_context.
awaitable<void> runTunnel(tcp::socket client, tcp::socket upstream, std::string early);

}  // namespace boxwarden::proxy
