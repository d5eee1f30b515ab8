/*
 * Turns --allow rules into an exact table of host to ports and a list of dot-prefixed suffixes,
 * then answers whether a host and port pair is admitted and records each decision as an audit
 * line. allowed checks the exact table first, and uses the suffixes only for host names, never for
 * addresses. Rules rebuilds the rule texts from both tables. verdict stamps each event with a
 * sequence number and writes it to Out under outMu_.
 */
#include "proxy/server.h"

#include <fmt/format.h>

#include <algorithm>

#include "audit/event_line.h"
#include "base/text.h"
#include "proxy/address.h"
#include "proxy/host.h"
#include "proxy/log.h"

namespace boxwarden::proxy {

// The host is lower-cased and a leading "*." is set aside to give the base. For example
// "*.Example.com:443" gives host "*.example.com", base "example.com" and port 443.
Result<Rule> parseRule(std::string_view rule) {
    auto split = splitHostPort(rule);
    if (!split) return fail("bad --allow {}: want host:port", quote(rule));
    const auto port = parsePort(split->port);
    if (!port) return fail("bad --allow {}: bad port", quote(rule));
    std::string host = asciiLower(split->host);
    const std::string_view base =
        std::string_view(host).starts_with("*.") ? std::string_view(host).substr(2) : host;
    if (base.empty() || base.find('*') != std::string_view::npos) {
        return fail("bad --allow {}: only a leading *. wildcard is supported", quote(rule));
    }
    // A rule that no request could match is a mistake to report, not to keep.
    const auto named = parseHost(base);
    if (!named) return fail("bad --allow {}: not a host name or IP address", quote(rule));
    // The sizes differ only when "*." was stripped, so "*.10.0.0.1:80" is refused.
    if (named->literal() && base.size() != host.size()) {
        return fail("bad --allow {}: a wildcard needs a host name, not an address", quote(rule));
    }
    return Rule{std::move(host), *port};
}

Result<std::unique_ptr<Server>> Server::New(std::string sandbox, std::string run,
                                            const std::vector<std::string>& rules) {
    std::unique_ptr<Server> s(new Server());
    s->sandbox_ = std::move(sandbox);
    s->run_ = std::move(run);
    for (const auto& text : rules) {
        auto rule = parseRule(text);
        // The first bad rule ends construction, and the half-built server is discarded.
        if (!rule) return fail(std::move(rule).error());
        if (rule->host.starts_with("*.")) {
            // substr(1) keeps the dot, so ".example.com" matches "a.example.com" but neither
            // "example.com" nor "badexample.com".
            s->suffixes_.push_back({rule->host.substr(1), rule->port});
        } else {
            // A repeated host and port collapses into one entry in the set.
            s->allow_[rule->host].insert(rule->port);
        }
    }
    return s;
}

std::vector<std::string> Server::Rules() const {
    std::vector<std::string> out;
    for (const auto& [host, ports] : allow_) {
        for (int port : ports) out.push_back(fmt::format("{}:{}", host, port));
    }
    // The "*" is put back before the stored dot to give "*.suffix:port".
    for (const auto& rule : suffixes_) out.push_back(fmt::format("*{}:{}", rule.suffix, rule.port));
    // Sorting makes the output independent of the unordered map's iteration order.
    std::sort(out.begin(), out.end());
    return out;
}

bool Server::allowed(std::string_view hostText, int port) const {
    // Text that parseHost rejects is denied before any table is consulted.
    const auto parsed = parseHost(hostText);
    if (!parsed) return false;
    const std::string host = asciiLower(hostText);
    if (auto it = allow_.find(host); it != allow_.end() && it->second.contains(port)) return true;
    // An address is admitted by a rule for that same address only: a suffix
    // says nothing about where an address leads.
    if (parsed->literal()) return false;
    return std::any_of(suffixes_.begin(), suffixes_.end(), [&](const suffixRule& rule) {
        // The port must be equal as well; a suffix carries one port only.
        return rule.port == port && host.ends_with(rule.suffix);
    });
}

void Server::verdict(std::string_view verdict, std::string_view host, int port) {
    audit::NetEvent event;
    event.TS = Time::now();
    event.Seq = seq_.Next();
    event.Sandbox = sandbox_;
    event.Run = run_;
    event.Verdict = std::string(verdict);
    event.Host = asciiLower(host);
    event.Port = port;
    // The line is encoded before locking, so the lock covers only the write.
    const std::string line = audit::encodeLine(event);

    std::lock_guard lock(outMu_);
    const ssize_t n = ::write(Out, line.data(), line.size());
    if (n < 0) {
        // errno is saved before formatting and logging can overwrite it.
        const int code = errno;
        logLine(fmt::format("boxwarden proxy: cannot write audit record: {}",
                            sysError(Out == STDOUT_FILENO ? "write /dev/stdout" : "write", code)));
    } else if (static_cast<std::size_t>(n) != line.size()) {
        logLine("boxwarden proxy: cannot write audit record: short write");
    }
}

}  // namespace boxwarden::proxy
