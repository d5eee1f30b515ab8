#include "proxy/target.h"

#include "base/text.h"

namespace boxwarden::proxy {

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
}  // namespace

std::optional<AbsoluteTarget> parseAbsoluteTarget(std::string_view target) {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    if (target.empty() || !isAlpha(target[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < target.size() && (isAlpha(target[i]) || isAsciiDigit(target[i]) ||
                                 target[i] == '+' || target[i] == '-' || target[i] == '.')) {
        ++i;
    }
    if (i >= target.size() || target[i] != ':') return std::nullopt;

    AbsoluteTarget out;
    out.scheme = asciiLower(target.substr(0, i));
    std::string_view rest = target.substr(i + 1);
    // A fragment names a part of the resource for the client alone; it ends
    // the authority as it does for every URL parser.
    rest = rest.substr(0, rest.find('#'));
    std::string_view query;
    bool hasQuery = false;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
        hasQuery = true;
    }
    std::string_view path = rest;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // User information is dropped, unless a backslash is about: some URL
        // parsers end the authority there, others take it for user
        // information, so such an authority stays whole and names no host.
        if (auto at = authority.rfind('@');
            at != std::string_view::npos && authority.find('\\') == std::string_view::npos) {
            authority.remove_prefix(at + 1);
        }
        out.authority.assign(authority);
        // Only "host", "host:port", "[v6]" and "[v6]:port" name a host.
        out.host.assign(authority);
        bool shaped = false;
        if (authority.starts_with('[')) {
            const auto close = authority.find(']');
            if (close != std::string_view::npos) {
                const std::string_view inside = authority.substr(1, close - 1);
                const std::string_view after = authority.substr(close + 1);
                if (inside.find(':') != std::string_view::npos &&
                    (after.empty() || after.starts_with(':'))) {
                    out.host.assign(inside);
                    if (!after.empty()) out.port.assign(after.substr(1));
                    shaped = true;
                }
            }
        } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
            // An address with colons but no brackets could end in its port.
            shaped = authority.substr(0, colon).find(':') == std::string_view::npos;
            if (shaped) {
                out.host.assign(authority.substr(0, colon));
                out.port.assign(authority.substr(colon + 1));
            }
        } else {
            shaped = true;
        }
        if (shaped) out.named = parseHost(out.host);
    }
    out.requestURI.assign(path.empty() ? std::string_view("/") : path);
    if (hasQuery) out.requestURI.append("?").append(query);
    return out;
}

int defaultPort(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

}  // namespace boxwarden::proxy
