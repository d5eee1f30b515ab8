// The front end of one worker: it accepts the worker's connections, reads
// each one's first request head, and runs the CONNECT tunnels that head asks
// for on an epoll set of its own. Every other connection goes on to the HTTP
// session (startSession) with the bytes read so far, and so does a CONNECT
// that is refused, incomplete or malformed: the session then decides, records
// and replies exactly as it does for any later request.
//
// Why tunnels do not go through Asio: a tunnel's life is a handful of small
// messages, and Asio 1.74 re-arms epoll before each wait, sets non-blocking
// mode with an ioctl, and deregisters each socket before closing it: nearly
// as many system calls again as the tunnel's own work. Here each socket is
// non-blocking from birth and registered once, edge-triggered, for every
// event it will report; its registration ends with its close. The epoll set
// itself waits inside the worker's io_context, so each worker stays one
// thread and one event loop.
#pragma once

#include <functional>
#include <memory>

#include "proxy/handlers.h"

namespace boxwarden::proxy {

class Front {
  public:
    // Called once when accepting fails for good.
    using Fatal = std::function<void(const error_code&)>;

    // Starts serving `listener` (a listening socket, owned from here on) on
    // `io`; the front must be destroyed before `io`.
    static std::unique_ptr<Front> start(Runtime& rt, asio::io_context& io, int listener,
                                        Fatal fatal);
    virtual ~Front() = default;
};

}  // namespace boxwarden::proxy
