#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/address.h"
#include "proxy/net.h"

namespace boxwarden::proxy {

awaitable<Result<tcp::socket>> dial(const Dialer& dialer, const Host& host,
                                    const std::string& port) {
    auto executor = co_await asio::this_coro::executor;
    error_code ec;
    tcp::resolver::results_type endpoints;
    const auto portNumber = static_cast<unsigned short>(std::stoi(port));
    if (host.literal()) {
        // The address that was checked, never the text read once more.
        asio::ip::address address;
        if (host.kind == Host::Kind::ipv4) {
            asio::ip::address_v4::bytes_type bytes;
            std::copy_n(host.address.begin(), bytes.size(), bytes.begin());
            address = asio::ip::address_v4(bytes);
        } else {
            address = asio::ip::address_v6(host.address);
        }
        endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, portNumber),
                                                        host.text, port);
    } else {
        tcp::resolver resolver(executor);
        endpoints = co_await resolver.async_resolve(host.text, port, tcp::resolver::numeric_service,
                                                    noThrow(ec));
        if (ec) {
            const bool unknown =
                ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
            co_return fail("dial tcp: lookup {}: {}", host.text,
                           unknown ? std::string("no such host") : describe(ec));
        }
    }

    beast::tcp_stream stream(executor);
    stream.expires_after(dialer.timeout);
    const tcp::endpoint reached = co_await stream.async_connect(endpoints, noThrow(ec));
    if (ec) {
        // async_connect reports the last endpoint's failure; name the target.
        const std::string what =
            ec == beast::error::timeout ? describe(ec) : "connect: " + describe(ec);
        co_return fail("dial tcp {}: {}", joinHostPort(host.text, port), what);
    }
    (void)reached;
    stream.expires_never();
    tcp::socket socket = stream.release_socket();
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::move(socket);
}

}  // namespace boxwarden::proxy
