// The networking vocabulary shared by the proxy's serving code: Boost.Asio
// coroutines on single-threaded io_contexts (one per worker thread, so that a
// connection's coroutines never race each other) and Beast's HTTP parser.
#pragma once

// Asio's coroutine frames pair their own operator new with a sized delete,
// which g++ 12 mistakes for a mismatch in every coroutine of the file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// clang-format off
#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without it
// clang-format on
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/system_error.h"
#include "proxy/host.h"
#include "proxy/server.h"

namespace boxwarden::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
template <class T>
using awaitable = asio::awaitable<T>;

// redirect_error(use_awaitable, ec): errors come back in `ec`, never thrown.
inline auto noThrow(error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

// The endpoint of an IP literal: the address that was checked.
tcp::endpoint literalEndpoint(const Host& host, unsigned short port);

// The addresses of a name, as the request wrote it, through the resolver;
// fails with "dial tcp: lookup NAME: no such host" and the like.
awaitable<Result<tcp::resolver::results_type>> resolveName(const Host& host,
                                                           const std::string& port);

// The dialer's failure to connect to host:port with `ec` (its last attempt's
// error, or beast's timeout when the connect timeout ran out).
Error connectFailure(const Host& host, const std::string& port, const error_code& ec);

// Opens a TCP connection to host:port on the calling coroutine's io_context,
// within the dialer's connect timeout: an address as it is, a name (as the
// request wrote it) through the resolver.
awaitable<Result<tcp::socket>> dial(const Dialer& dialer, const Host& host,
                                    const std::string& port);

}  // namespace boxwarden::proxy
