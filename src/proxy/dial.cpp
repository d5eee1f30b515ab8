/*
 * Opens TCP connections to checked hosts. A literal address becomes one endpoint built from the
 * parsed bytes, while a name goes through the resolver. dial then connects under the dialer's
 * timeout and returns the bare socket with Nagle turned off. Failures are worded as "dial tcp ..."
 * errors that name the target.
 */
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/address.h"
#include "proxy/net.h"

namespace boxwarden::proxy {

tcp::endpoint literalEndpoint(const Host& host, unsigned short port) {
    // The address that was checked, never the text read once more.
    if (host.kind == Host::Kind::ipv4) {
        // For IPv4, only the first four bytes of the stored address are used.
        asio::ip::address_v4::bytes_type bytes;
        std::copy_n(host.address.begin(), bytes.size(), bytes.begin());
        return {asio::ip::address_v4(bytes), port};
    }
    return {asio::ip::address_v6(host.address), port};
}

awaitable<Result<tcp::resolver::results_type>> resolveName(const Host& host,
                                                           const std::string& port) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    error_code ec;
    // With numeric_service the port must be digits, and no service name is looked up.
    auto endpoints = co_await resolver.async_resolve(host.text, port,
                                                     tcp::resolver::numeric_service, noThrow(ec));
    if (ec) {
        // Both not-found codes read "no such host"; any other error keeps its own description.
        const bool unknown =
            ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
        co_return fail("dial tcp: lookup {}: {}", host.text,
                       unknown ? std::string("no such host") : describe(ec));
    }
    co_return endpoints;
}

Error connectFailure(const Host& host, const std::string& port, const error_code& ec) {
    // A timeout keeps its bare description; other errors get a "connect:" prefix, as in "dial tcp
    // [::1]:443: connect: ...".
    const std::string what =
        ec == beast::error::timeout ? describe(ec) : "connect: " + describe(ec);
    return errorf("dial tcp {}: {}", joinHostPort(host.text, port), what);
}

awaitable<Result<tcp::socket>> dial(const Dialer& dialer, const Host& host,
                                    const std::string& port) {
    tcp::resolver::results_type endpoints;
    if (host.literal()) {
        endpoints = tcp::resolver::results_type::create(
            literalEndpoint(host, static_cast<unsigned short>(std::stoi(port))), host.text, port);
    } else {
        auto resolved = co_await resolveName(host, port);
        if (!resolved) co_return fail(std::move(resolved).error());
        endpoints = std::move(*resolved);
    }

    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // The deadline covers the whole connect across all endpoints, and it is cleared before the
    // socket is released.
    stream.expires_after(dialer.timeout);
    error_code ec;
    // async_connect reports the last endpoint's failure; name the target.
    co_await stream.async_connect(endpoints, noThrow(ec));
    if (ec) co_return fail(connectFailure(host, port, ec));
    stream.expires_never();
    tcp::socket socket = stream.release_socket();
    // A failure to set no_delay does not fail the dial; the socket is returned anyway.
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::move(socket);
}

}  // namespace boxwarden::proxy
