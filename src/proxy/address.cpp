/*
 * Splits, joins and checks host:port text. splitHostPort handles bracketed and bare hosts and
 * names the reason a split fails. connectTarget builds on it for CONNECT targets, falling back to
 * port 443. joinHostPort is its inverse, and parsePort checks a split-off port.
 */
#include "proxy/address.h"

namespace boxwarden::proxy {

Result<HostPort> splitHostPort(std::string_view address) {
    const auto addrErr = [&](std::string_view why) { return fail("address {}: {}", address, why); };
    std::string_view host;
    std::string_view rest;
    // In the bracketed form the host runs to the first ']', which must be followed directly by
    // ':'; "[::1]:8080" gives host "::1" and port "8080", while "[::1]" or "[::1]x" fail for a
    // missing port.
    if (address.starts_with('[')) {
        const auto end = address.find(']');
        if (end == std::string_view::npos) return addrErr("missing ']' in address");
        host = address.substr(1, end - 1);
        rest = address.substr(end + 1);
        if (rest.empty()) return addrErr("missing port in address");
        if (rest[0] != ':') return addrErr("missing port in address");
        if (host.find_first_of("[]") != std::string_view::npos) {
            return addrErr("unexpected '[' in address");
        }
    } else {
        // The bare form splits at the last colon, and any colon left in the host fails: "a:b:80"
        // is rejected rather than read as IPv6.
        const auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return addrErr("missing port in address");
        host = address.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
        if (host.find_first_of("[]") != std::string_view::npos) {
            return addrErr("unexpected '[' in address");
        }
        rest = address.substr(colon);
    }
    // Here rest always starts with the colon, so an empty port ("host:") is accepted.
    const std::string_view port = rest.substr(1);
    if (port.find_first_of("[]") != std::string_view::npos)
        return addrErr("unexpected ']' in address");
    return HostPort{std::string(host), std::string(port)};
}

HostPort connectTarget(std::string_view target) {
    auto split = splitHostPort(target);
    // Brackets hold an IPv6 address or nothing: "[10.0.0.1]:443" stays whole.
    if (!split || (target.starts_with('[') && split->host.find(':') == std::string::npos))
        return HostPort{std::string(target), "443"};
    return std::move(*split);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    out.reserve(host.size() + port.size() + 3);
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    return out.append(":").append(port);
}

std::optional<int> parsePort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Checking inside the loop keeps a long run of digits from overflowing int. Leading zeros
        // pass, so "0080" gives 80, while "0" fails the range test below.
        value = value * 10 + (c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

}  // namespace boxwarden::proxy
