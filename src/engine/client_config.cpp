/*
 * Builds a ClientConfig from Docker's client environment variables, read through an injected
 * Getenv so that callers can supply any lookup. The TLS flags, the certificate folder and the API
 * version are taken from the variables first. Then DOCKER_HOST, when set, decides the endpoint
 * through useHost; otherwise the current docker context decides it, or the default socket when
 * there is no context. useHost dispatches on the scheme, and parseTcp splits the tcp form into
 * address, port and base path. Order matters: tls must be settled before parseTcp picks a default
 * port.
 */
#include "engine/client_config.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "base/files.h"
#include "base/text.h"
#include "engine/docker_context.h"

namespace boxwarden::engine {

namespace {

// Accepts exactly one dot with at least one digit on each side. "1.43" passes. "1", ".4" and "1."
// fail, and "1.4.3" fails because its second dot is not a digit. An empty string has no dot and
// fails.
bool isVersion(std::string_view v) {
    // Digits, one dot, digits: anything else would end up in request paths.
    auto dot = v.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != dot && !std::isdigit(static_cast<unsigned char>(v[i]))) return false;
    }
    return true;
}

bool isPort(std::string_view p) {
    // Allowing at most five digits keeps atoi within int range before the numeric check. "0" and
    // "65536" are then rejected, while "00080" is accepted as 80.
    if (p.empty() || p.size() > 5) return false;
    for (char c : p) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    int n = std::atoi(std::string(p).c_str());
    return n > 0 && n < 65536;
}

// tcp://HOST[:PORT][/PATH], HOST a name, an IPv4 address or a bracketed IPv6 address.
Result<void> parseTcp(std::string_view rest, ClientConfig& config) {
    // Everything from the first slash on is the base path, so the host never contains a slash.
    // Trailing slashes are trimmed: "/v/" becomes "/v", and "/" or "//" becomes empty.
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        config.basePath = std::string(rest.substr(slash));
        while (config.basePath.size() > 1 && config.basePath.back() == '/')
            config.basePath.pop_back();
        if (config.basePath == "/") config.basePath.clear();
        rest = rest.substr(0, slash);
    }
    std::string_view host = rest;
    std::string_view port;
    // Bracketed form: "[::1]:2376" gives host "::1" and port "2376". "[::1]" alone leaves the port
    // to the default below.
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return fail("missing \"]\" after the IPv6 address");
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return fail("unexpected text after the IPv6 address");
            port = after.substr(1);
        }
    } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return fail("an IPv6 address needs brackets");
    }
    // As the docker program does: no host means this machine, no port the
    // daemon's usual one (2376 for TLS, 2375 without).
    config.address = host.empty() ? "127.0.0.1" : std::string(host);
    if (port.empty() && rest.ends_with(':')) return fail("empty port");
    // The default depends on config.tls, so the TLS flags must be set before useHost runs.
    if (port.empty()) port = config.tls ? "2376" : "2375";
    if (!isPort(port)) return fail("invalid port {}", quote(port));
    config.port = std::string(port);
    return {};
}

// Points `config` at `host` (unix:// or tcp://); `what` names where the host
// came from in the messages ("DOCKER_HOST", "host").
Result<void> useHost(const std::string& host, std::string_view what, ClientConfig& config) {
    config.host = host;
    std::string_view h = host;
    if (h.starts_with("unix://")) {
        config.proto = ClientConfig::Proto::unix;
        config.socketPath = std::string(h.substr(7));
        // A unix socket carries no TLS, so any TLS flags set from the variables or from a context
        // are cleared.
        config.tls = config.tlsVerify = config.systemCA = false;
        if (config.socketPath.empty())
            return fail("invalid {} {}: no socket path", what, quote(host));
    } else if (h.starts_with("tcp://")) {
        config.proto = ClientConfig::Proto::tcp;
        config.socketPath.clear();
        if (auto ok = parseTcp(h.substr(6), config); !ok) {
            return fail("invalid {} {}: {}", what, quote(host), ok.error());
        }
    } else {
        return fail("unsupported {} {} (use unix:// or tcp://)", what, quote(host));
    }
    return {};
}

}  // namespace

Result<ClientConfig> configFromEnv(const Getenv& getenv) {
    ClientConfig config;
    // An unset variable and an empty one read alike as "".
    auto value = [&](std::string_view name) { return getenv(name).value_or(""); };

    config.certPath = value("DOCKER_CERT_PATH");
    // Any non-empty value turns verification on, including "0".
    config.tlsVerify = !value("DOCKER_TLS_VERIFY").empty();
    // TLS is used when verification is asked for or a certificate folder is given.
    config.tls = config.tlsVerify || !config.certPath.empty();
    // Only the verifying case gets the default folder. With HOME unset, it becomes "/.docker".
    if (config.tlsVerify && config.certPath.empty()) config.certPath = value("HOME") + "/.docker";

    config.apiVersion = value("DOCKER_API_VERSION");
    if (!config.apiVersion.empty() && !isVersion(config.apiVersion)) {
        return fail("invalid DOCKER_API_VERSION {}", quote(config.apiVersion));
    }

    std::string host = value("DOCKER_HOST");
    if (!host.empty()) {
        // DOCKER_HOST wins outright, and the docker context is not read at all.
        TRY(useHost(host, "DOCKER_HOST", config));
        return config;
    }
    // As the docker program does: DOCKER_HOST first, then its current context.
    auto context = TRY(currentDockerContext(getenv));
    // With no current context, the default unix socket is used, still reported as DOCKER_HOST in
    // errors.
    if (!context) {
        TRY(useHost(std::string(kDefaultDockerHost), "DOCKER_HOST", config));
        return config;
    }
    const DockerContext& c = *context;
    // The context's own TLS material replaces the variables'.
    const bool hasTLSFiles = fileExists(c.tlsDir + "/ca.pem") ||
                             fileExists(c.tlsDir + "/cert.pem") ||
                             fileExists(c.tlsDir + "/key.pem");
    // The context's TLS settings overwrite those from the variables. For example, a context with
    // skipTLSVerify and no files yields tls on, tlsVerify off and an empty certPath.
    config.tls = hasTLSFiles || c.skipTLSVerify;
    config.tlsVerify = config.tls && !c.skipTLSVerify;
    config.certPath = hasTLSFiles ? c.tlsDir : "";
    // When verification is on but the context has no ca.pem, the system's CAs are used instead.
    config.systemCA = config.tlsVerify && !fileExists(c.tlsDir + "/ca.pem");
    if (auto used =
            useHost(c.host.empty() ? std::string(kDefaultDockerHost) : c.host, "host", config);
        !used) {
        return fail("docker context {}: {}", quote(c.name), used.error());
    }
    return config;
}

Result<ClientConfig> configFromEnv() {
    // Wraps std::getenv so that an unset variable yields nullopt, as Getenv requires.
    return configFromEnv([](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    });
}

}  // namespace boxwarden::engine
