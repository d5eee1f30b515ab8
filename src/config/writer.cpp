// The canonical YAML text of a definition. Written by hand rather than through
// a general emitter: the stored form is fixed byte for byte, and a direct
// writer is both simpler to hold to it and fast.
#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "config/natural_order.h"
#include "config/scalar_style.h"

namespace boxwarden::config {
namespace {

using yaml::Style;

// Keys longer than this, or spanning lines, are written in the explicit "? "
// form, as YAML readers do not look further for the ":" of a key.
constexpr std::size_t kMaxSimpleKey = 128;

int nextStep(int column) {
    return (column / 4 + 1) * 4;
}

bool validUTF8(std::string_view s) {
    while (!s.empty()) {
        const DecodedRune r = decodeRune(s);
        if (!r.valid()) return false;
        s.remove_prefix(r.size);
    }
    return true;
}

class Writer {
  public:
    std::string out;
    std::optional<Error> error;

    void indent(int column) { out.append(static_cast<std::size_t>(column), ' '); }

    // A string value that follows "key: " or "- ", ending its line(s).
    // `parent` is the column of the collection it belongs to, `content` the
    // column a block scalar's lines start at.
    void scalar(std::string_view s, int parent, int content) {
        if (!validUTF8(s)) {
            if (!error) error = errorf("yaml: cannot write invalid UTF-8 text {}", quote(s));
            out += "\"\"\n";
            return;
        }
        switch (yaml::chooseStyle(s, false)) {
            case Style::Plain:
                out += s;
                break;
            case Style::SingleQuoted:
                yaml::appendSingleQuoted(out, s);
                break;
            case Style::DoubleQuoted:
                yaml::appendDoubleQuoted(out, s);
                break;
            case Style::Literal:
                yaml::appendLiteral(out, s, parent, content);
                return;
        }
        out.push_back('\n');
    }

    // "key:" at `column`, for a key that is one of ours: always plain.
    void key(int column, std::string_view k) {
        indent(column);
        out += k;
        out.push_back(':');
    }

    void field(int column, std::string_view k, std::string_view value) {
        key(column, k);
        out.push_back(' ');
        scalar(value, column, nextStep(column));
    }

    // A key of `set`, which comes from the user.
    void userKey(int column, std::string_view k, std::string_view value) {
        indent(column);
        if (!validUTF8(k)) {
            if (!error) error = errorf("yaml: cannot write invalid UTF-8 text {}", quote(k));
            return;
        }
        if (k.size() > kMaxSimpleKey || k.find('\n') != std::string_view::npos) {
            out += "? ";
            scalar(k, column, nextStep(column));
            indent(column);
            out += ": ";
            scalar(value, column, nextStep(column));
            return;
        }
        switch (yaml::chooseStyle(k, true)) {
            case Style::SingleQuoted:
                yaml::appendSingleQuoted(out, k);
                break;
            case Style::DoubleQuoted:
            case Style::Literal:
                yaml::appendDoubleQuoted(out, k);
                break;
            case Style::Plain:
                out += k;
                break;
        }
        out += ": ";
        scalar(value, column, nextStep(column));
    }

    // "key:" and the items of a list, each written by `item` after its "- "
    // (given the column of the dash), or "key: []".
    template <class T, class Item>
    void sequence(int column, std::string_view k, const std::vector<T>& items, Item&& item) {
        key(column, k);
        if (items.empty()) {
            out += " []\n";
            return;
        }
        out.push_back('\n');
        const int dash = nextStep(column);
        for (const T& value : items) {
            indent(dash);
            out += "- ";
            item(dash, value);
        }
    }

    void strings(int column, std::string_view k, const std::vector<std::string>& items) {
        sequence(column, k, items,
                 [this](int dash, const std::string& s) { scalar(s, dash, dash + 2); });
    }

    void ports(int column, const std::vector<std::int64_t>& items) {
        sequence(column, "ports", items, [this](int, std::int64_t port) {
            out += std::to_string(port);
            out.push_back('\n');
        });
    }

    void env(int column, const EnvSpec& env) {
        key(column, "env");
        if (env.Set.empty() && env.Secrets.empty() && env.Allow.empty()) {
            out += " {}\n";
            return;
        }
        out.push_back('\n');
        const int inner = nextStep(column);
        if (!env.Set.empty()) {
            key(inner, "set");
            out.push_back('\n');
            std::vector<const std::pair<const std::string, std::string>*> entries;
            entries.reserve(env.Set.size());
            for (const auto& entry : env.Set) entries.push_back(&entry);
            // Stable: the order is not a strict weak one for every text.
            std::stable_sort(entries.begin(), entries.end(),
                             [](auto* a, auto* b) { return naturalLess(a->first, b->first); });
            for (const auto* entry : entries) userKey(nextStep(inner), entry->first, entry->second);
        }
        if (!env.Secrets.empty()) strings(inner, "secrets", env.Secrets);
        if (!env.Allow.empty()) strings(inner, "allow", env.Allow);
    }

    void sandbox(const Sandbox& s) {
        field(0, "apiVersion", s.APIVersion);
        field(0, "kind", s.Kind);
        key(0, "metadata");
        out.push_back('\n');
        field(4, "name", s.Metadata.Name);
        key(0, "spec");
        out.push_back('\n');
        const Spec& spec = s.Spec;
        field(4, "image", spec.Image);
        key(4, "agent");
        out.push_back('\n');
        strings(8, "command", spec.Agent.Command);
        field(8, "workdir", spec.Agent.Workdir);
        env(8, spec.Agent.Env);
        key(4, "filesystem");
        out.push_back('\n');
        // A record in a list has its first key right after the dash and the
        // others in the same column.
        sequence(8, "grants", spec.Filesystem.Grants, [this](int dash, const FSGrant& g) {
            const int column = dash + 2;
            out += "hostPath: ";
            scalar(g.HostPath, column, nextStep(column));
            field(column, "mountPath", g.MountPath);
            field(column, "mode", g.Mode);
            field(column, "log", g.Log);
        });
        key(4, "network");
        out.push_back('\n');
        field(8, "default", spec.Network.Default);
        sequence(8, "grants", spec.Network.Grants, [this](int dash, const NetGrant& g) {
            const int column = dash + 2;
            out += "host: ";
            scalar(g.Host, column, nextStep(column));
            ports(column, g.Ports);
            field(column, "log", g.Log);
        });
        key(4, "limits");
        out.push_back('\n');
        field(8, "cpu", spec.Limits.CPU);
        field(8, "memory", spec.Limits.Memory);
        field(4, "onViolation", spec.OnViolation);
    }
};

}  // namespace

Result<std::string> Sandbox::YAML() const {
    Writer w;
    w.out.reserve(1024);
    w.sandbox(*this);
    if (w.error) return fail(*w.error);
    return std::move(w.out);
}

}  // namespace boxwarden::config
