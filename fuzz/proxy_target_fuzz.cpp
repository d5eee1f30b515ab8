// The proxy decides on one reading of a host text and dials that same reading.
// Input: an --allow rule, a line feed, and a request-target that is read both
// as a CONNECT target and as an http:// URL. Whenever the rule admits the
// target, the host it matched must be what every other reader sees too:
// - the C library's and Asio's address parsers read an address exactly where
//   the proxy does, and the same address (so "127.1", "::1%zone" and the like
//   can never pass as names);
// - an address was admitted by a rule for that same text, a name by the same
//   name or a suffix of it;
// - the authority sent upstream as Host names the host that was checked.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "proxy/address.h"
#include "proxy/host.h"
#include "proxy/server.h"
#include "proxy/target.h"

namespace {

using namespace boxwarden::proxy;
using boxwarden::asciiLower;

void check(bool ok) {
    if (!ok) std::abort();
}

// The C library and Asio read `host` as the proxy does: as the same address,
// or as no address at all.
void sameReading(const Host& host) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.text.c_str(), nullptr, &hints, &found);
    boost::system::error_code ec;
    const auto asioAddress = boost::asio::ip::make_address(host.text, ec);
    if (!host.literal()) {
        check(rc != 0);
        check(ec.failed());
        return;
    }
    check(rc == 0 && found != nullptr);
    if (host.kind == Host::Kind::ipv4) {
        check(found->ai_family == AF_INET);
        const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        check(std::memcmp(&in->sin_addr, host.address.data(), 4) == 0);
        check(!ec.failed() && asioAddress.is_v4());
        check(asioAddress.to_v4().to_bytes() ==
              (boost::asio::ip::address_v4::bytes_type{host.address[0], host.address[1],
                                                       host.address[2], host.address[3]}));
    } else {
        check(found->ai_family == AF_INET6);
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
        check(std::memcmp(&in6->sin6_addr, host.address.data(), 16) == 0);
        check(in6->sin6_scope_id == 0);
        check(!ec.failed() && asioAddress.is_v6());
        check(asioAddress.to_v6().to_bytes() == host.address);
        check(asioAddress.to_v6().scope_id() == 0);
    }
    ::freeaddrinfo(found);
}

void admittedOnlyAsRuled(const Rule& rule, const Host& host) {
    const std::string text = asciiLower(host.text);
    if (rule.host.starts_with("*.")) {
        check(!host.literal());
        check(text.ends_with(std::string_view(rule.host).substr(1)));
    } else {
        check(text == rule.host);
    }
}

// One reading of the target: decides as the proxy does and checks the views.
void decide(const Server& server, const Rule& rule, const std::optional<Host>& host,
            const std::string& hostText, int port) {
    if (!host) return;
    sameReading(*host);
    if (!server.allowed(hostText, port)) return;
    admittedOnlyAsRuled(rule, *host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    if (newline == std::string_view::npos) return 0;
    const std::string ruleText(input.substr(0, newline));
    const std::string target(input.substr(newline + 1));

    auto server = Server::New("fuzz", "0000000000000000", {ruleText});
    if (!server) return 0;
    const auto rule = parseRule(ruleText);
    check(rule.has_value());
    const auto ruleHost =
        parseHost(std::string_view(rule->host).substr(rule->host.starts_with("*.") ? 2 : 0));
    check(ruleHost.has_value());
    sameReading(*ruleHost);

    // As a CONNECT target.
    const HostPort tunnel = connectTarget(target);
    if (const auto port = parsePort(tunnel.port))
        decide(**server, *rule, parseHost(tunnel.host), tunnel.host, *port);

    // As the target of a plain request.
    if (const auto url = parseAbsoluteTarget(target); url && url->scheme == "http") {
        const auto port = url->port.empty() ? std::optional<int>(80) : parsePort(url->port);
        if (!port) return 0;
        decide(**server, *rule, url->named, url->host, *port);
        // The origin is told the host that was checked, in its usual spelling.
        if (url->named) {
            const std::string bracketed =
                url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
            check(url->authority == bracketed || url->authority == bracketed + ":" + url->port);
        }
    }
    return 0;
}
