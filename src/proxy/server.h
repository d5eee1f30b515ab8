// The egress proxy: an HTTP forward proxy that admits only the host and port
// pairs of its allow-list, tunnels CONNECT requests, forwards plain http://
// requests in absolute form and writes one audit line per decision.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audit/event.h"
#include "base/error.h"

namespace boxwarden::proxy {

struct suffixRule {
    std::string suffix;  // always begins with a dot
    int port = 0;
};

struct Rule {
    std::string host;  // lower case; keeps its leading "*." for a wildcard
    int port = 0;
};

// One --allow value: "host:port", "[v6]:port" or "*.suffix:port"; the host
// must be one that parseHost accepts, and a suffix a name.
Result<Rule> parseRule(std::string_view rule);

// The outgoing TCP connector's settings.
struct Dialer {
    std::chrono::seconds timeout{15};
};

// The upstream HTTP client's settings for forwarded plain requests.
struct TransportSettings {
    std::size_t maxIdleConns = 16;
    std::chrono::seconds idleConnTimeout{60};
    std::chrono::seconds responseHeaderTimeout{60};
};

class Server {
  public:
    // Parses every rule in order; the first rule error is returned unchanged.
    static Result<std::unique_ptr<Server>> New(std::string sandbox, std::string run,
                                               const std::vector<std::string>& rules);

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Every rule as "host:port" or "*.suffix:port", sorted by byte order.
    std::vector<std::string> Rules() const;

    // Whether a rule admits host:port. A text that names no host (see
    // parseHost) is never admitted, and an address only by a rule for that
    // same address.
    bool allowed(std::string_view host, int port) const;

    // Records one decision ("ALLOW" or "DENY") as an audit line on Out.
    void verdict(std::string_view verdict, std::string_view host, int port);

    // Writes the start line and serves until the listener fails; returns
    // only with an error.
    Result<void> ListenAndServe(const std::string& address);

    const std::string& sandbox() const { return sandbox_; }
    const std::string& run() const { return run_; }
    const Dialer& dialer() const { return dialer_; }
    const TransportSettings& transport() const { return transport_; }

    // Where audit lines go: standard output unless a caller replaces it.
    int Out = STDOUT_FILENO;

  private:
    Server() = default;

    std::string sandbox_;
    std::string run_;
    std::unordered_map<std::string, std::set<int>> allow_;
    std::vector<suffixRule> suffixes_;
    std::mutex outMu_;
    audit::Sequence seq_;
    Dialer dialer_;
    TransportSettings transport_;
};

}  // namespace boxwarden::proxy
