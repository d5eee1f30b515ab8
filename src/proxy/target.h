// The request-target of a plain request in absolute form
// ("http://user@Host:8080/path?query"), taken apart as far as the proxy needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proxy/host.h"

namespace boxwarden::proxy {

struct AbsoluteTarget {
    std::string scheme;     // lower case
    std::string authority;  // host and port as written, without user information
    // Without port and brackets, as written. An authority of another shape
    // ("[::1]x", "a\b@c", "1::2:80") is kept whole here.
    std::string host;
    // The host that `host` names: nothing when the authority has another
    // shape or the text is no host (see parseHost).
    std::optional<Host> named;
    std::string port;        // as written; empty when the URL names none
    std::string requestURI;  // path and query for the origin server; "/" at least
};

// Nothing when the target has no scheme (origin form, "*", authority form).
std::optional<AbsoluteTarget> parseAbsoluteTarget(std::string_view target);

// 80 for "http" and "ws", 443 for "https" and "wss", 0 otherwise.
int defaultPort(std::string_view scheme);

}  // namespace boxwarden::proxy
