// The one reading of a host text that the proxy both decides on and dials.
//
// A resolver and an address parser each read host texts their own way: an
// address parser takes "::1%anything" as ::1 with a zone, the C library takes
// "127.1" and "0x7f.0.0.1" for 127.0.0.1, and a rule matcher sees only the
// characters. A text that could be read two ways is therefore no host at all:
// what remains is a DNS name that no resolver takes for a number, or an IP
// address in its plain form, and the dialer connects to exactly that.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace boxwarden::proxy {

struct Host {
    enum class Kind { name, ipv4, ipv6 };
    Kind kind = Kind::name;
    std::string text;  // as written, without brackets
    // The address of an IP literal, in network order (4 bytes for IPv4).
    std::array<unsigned char, 16> address{};

    bool literal() const { return kind != Kind::name; }
};

// Nothing unless `text` (without brackets) is one of:
// - an IPv4 address in dotted decimal, four parts without leading zeros;
// - an IPv6 address without a zone;
// - a DNS name: dot-separated labels of letters, digits, '-' and '_' of at
//   most 63 bytes, at most 253 bytes in all, optionally ending in a dot, whose
//   last label is not a number (decimal, or hexadecimal led by "0x").
std::optional<Host> parseHost(std::string_view text);

}  // namespace boxwarden::proxy
