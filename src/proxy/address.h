// Host and port text as requests and rules write them: "host:port", or
// "[host]:port" when the host itself holds colons (an IPv6 address).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace boxwarden::proxy {

struct HostPort {
    std::string host;  // without brackets
    std::string port;  // may be empty ("host:")
};

// Splits a network address; fails with the reason ("missing port in
// address", "too many colons in address", ...).
Result<HostPort> splitHostPort(std::string_view address);

// The host and port of a CONNECT request's target: "host:port" or
// "[v6]:port"; a target of any other shape is all host, with port "443".
HostPort connectTarget(std::string_view target);

// "host:port", with the host in brackets when it contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// A port number from 1 to 65535 written in decimal digits only.
std::optional<int> parsePort(std::string_view text);

}  // namespace boxwarden::proxy
