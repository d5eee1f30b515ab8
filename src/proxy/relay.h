// Moving bytes from one socket to another: the contents of a CONNECT tunnel,
// and bodies of known length.
#pragma once

#include <cstdint>
#include <limits>

#include "proxy/net.h"

namespace boxwarden::proxy {

inline constexpr std::uint64_t kUntilEnd = std::numeric_limits<std::uint64_t>::max();

// Moves bytes from `from` to `to` until `limit` have gone (no error), or until
// `from` ends (eof) or either side fails (that error); with kUntilEnd it
// always ends with an error.
//
// Small amounts pass through a buffer of the calling thread. Once a read fills
// that buffer the flow is taken for a bulk transfer, and the rest moves through
// a pipe with splice(2) without entering this process. Waiting for data holds
// neither buffer nor pipe, so an idle relay costs nothing but its sockets.
// Both sockets must be in non-blocking mode, as Asio leaves them after their
// first asynchronous operation.
//
// `waitFirst` waits for data before the first read, where data is unlikely to
// be there yet (a new tunnel); otherwise the first read is tried at once.
awaitable<error_code> relay(tcp::socket& from, tcp::socket& to, std::uint64_t limit,
                            bool waitFirst = false);

}  // namespace boxwarden::proxy
