// The server of a network drive is named on the host that runs the program,
// which may know names (its hosts file, its search domains) that the Docker
// daemon's mount call would not resolve; the daemon receives the address.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "netshare/share.h"

namespace boxwarden::netshare {

namespace {

std::string ipv4Text(const void* addr) {
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, addr, text, sizeof text);
    return text;
}

// The text form of an IPv6 address, dotted when it is an IPv4 address
// written in IPv6 form (::ffff:a.b.c.d).
std::string ipv6Text(const in6_addr& addr) {
    if (IN6_IS_ADDR_V4MAPPED(&addr)) return ipv4Text(&addr.s6_addr[12]);
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &addr, text, sizeof text);
    return text;
}

std::optional<std::string> literal(const std::string& server) {
    in_addr v4{};
    if (::inet_pton(AF_INET, server.c_str(), &v4) == 1) return ipv4Text(&v4);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, server.c_str(), &v6) == 1) return ipv6Text(v6);
    return std::nullopt;
}

struct FreeAddrinfo {
    void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

}  // namespace

Result<std::string> Address(std::string_view server) {
    const std::string name(server);
    if (auto text = literal(name)) return *text;

    // One socket type, so that each address is listed once.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        const Error cause = rc == EAI_SYSTEM && errno != 0
                                ? Error(errnoMessage(errno))
                                : Error(lowerInitial(::gai_strerror(rc)));
        return fail("the server {} cannot be found: {}", server, cause);
    }
    const std::unique_ptr<addrinfo, FreeAddrinfo> answer(found);

    std::optional<std::string> first;
    for (const addrinfo* ai = answer.get(); ai != nullptr; ai = ai->ai_next) {
        std::string text;
        bool v4 = false;
        if (ai->ai_family == AF_INET) {
            text = ipv4Text(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
            v4 = true;
        } else if (ai->ai_family == AF_INET6) {
            const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
            text = ipv6Text(a6);
            v4 = IN6_IS_ADDR_V4MAPPED(&a6);
        } else {
            continue;
        }
        if (v4) return text;
        if (!first) first = std::move(text);
    }
    if (first) return *first;
    return fail("the server {} has no address", server);
}

}  // namespace boxwarden::netshare
