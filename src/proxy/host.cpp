#include "proxy/host.h"

#include <arpa/inet.h>

#include "base/text.h"

namespace boxwarden::proxy {

namespace {

constexpr std::size_t kMaxName = 253;
constexpr std::size_t kMaxLabel = 63;

bool isNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool isHexDigit(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A label that the C library's address parser reads as a number: decimal
// digits, or "0x" and hexadecimal digits (octal is a case of the decimal).
bool numericLabel(std::string_view label) {
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        label.remove_prefix(2);
        for (char c : label) {
            if (!isHexDigit(c)) return false;
        }
        return true;
    }
    for (char c : label) {
        if (!isAsciiDigit(c)) return false;
    }
    return true;
}

bool dnsName(std::string_view text) {
    if (text.ends_with('.')) text.remove_suffix(1);
    if (text.empty() || text.size() > kMaxName) return false;
    std::string_view last;
    for (std::string_view rest = text;;) {
        const auto dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        if (label.empty() || label.size() > kMaxLabel) return false;
        for (char c : label) {
            if (!isNameByte(c)) return false;
        }
        if (dot == std::string_view::npos) {
            last = label;
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    // A name ending in a number ("127.1", "10.0.0.1.", "0x7f") is an address
    // to the resolver, never a name.
    return !numericLabel(last);
}

}  // namespace

std::optional<Host> parseHost(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    Host host;
    host.text.assign(text);
    if (host.text.find(':') != std::string::npos) {
        // inet_pton takes neither a zone nor anything around the address.
        if (::inet_pton(AF_INET6, host.text.c_str(), host.address.data()) != 1) return std::nullopt;
        host.kind = Host::Kind::ipv6;
        return host;
    }
    if (::inet_pton(AF_INET, host.text.c_str(), host.address.data()) == 1) {
        host.kind = Host::Kind::ipv4;
        return host;
    }
    if (!dnsName(text)) return std::nullopt;
    return host;
}

}  // namespace boxwarden::proxy
