/*
 * Decodes a definition's first YAML document into a Sandbox record, strictly, by walking the node
 * tree from the yaml reader. A Decoder walks top-down: sandbox hands each known key to metadata,
 * spec and the other per-type methods. These all go through record for mappings, list for
 * sequences, and text or integer for scalars. Problems are collected rather than stopping the
 * walk, so one run reports every unknown key, duplicate key and wrongly shaped value. Only a
 * malformed merge value stops it, through fatal_. decode then turns what was collected into one
 * error.
 */
#include "config/decode.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "config/scalar.h"
#include "config/yaml_tree.h"

namespace boxwarden::config {
namespace {

using yaml::Kind;
using yaml::Node;
using yaml::Resolved;

// Holds the document by reference, so it must not outlive it. errors_ gathers one message per
// problem in walk order. Once fatal_ is set, record, textMap and list return at once.
class Decoder {
  public:
    explicit Decoder(const yaml::Document& doc) : doc_(doc) {}

    void sandbox(const Node& n, Sandbox& out);

    Result<void> result() {
        // A fatal error wins over the collected ones. Otherwise each collected message becomes an
        // indented line under one heading, and no messages means success.
        if (fatal_) return fail(*fatal_);
        if (errors_.empty()) return {};
        std::string message = "yaml: unmarshal errors:";
        for (const std::string& e : errors_) message += "\n  " + e;
        return fail(Error(std::move(message)));
    }

  private:
    std::string_view value(const Node& n) const { return doc_.value(n); }
    std::string_view tag(const Node& n) const { return doc_.tag(n); }

    // The type of a scalar as the error messages name it.
    Resolved typeOf(const Node& n) const {
        // A plain scalar's type comes from resolving its text. A quoted one counts as Str unless
        // it carries an explicit !!null or !!int tag.
        if (n.plain) return yaml::resolvePlain(value(n));
        if (tag(n) == "!!null") return Resolved::Null;
        if (tag(n) == "!!int") return Resolved::Int;
        return Resolved::Str;
    }
    bool isNull(const Node& n) const {
        return n.kind == Kind::Scalar && typeOf(n) == Resolved::Null;
    }
    bool isMergeKey(const Node& n) const {
        // A quoted "<<" without a !!merge tag is an ordinary key.
        return n.kind == Kind::Scalar && value(n) == "<<" && (n.plain || tag(n) == "!!merge");
    }

    using Entries = std::vector<std::pair<const Node*, const Node*>>;

    template <class Field>
    void record(const Node& n, std::string_view type, Field&& field);
    bool entries(const Node& n, Entries& out);
    bool mergeSources(const Node& v, std::vector<const Node*>& out);
    bool hasDuplicates(const Node& n);
    void mismatch(const Node& n, std::string_view into);
    void text(const Node& n, std::string& out);
    void integer(const Node& n, std::int64_t& out);
    void textMap(const Node& n, std::map<std::string, std::string>& out);
    template <class T, class Item>
    void list(const Node& n, std::vector<T>& out, std::string_view type, Item&& item);

    void metadata(const Node& n, Metadata& out);
    void spec(const Node& n, Spec& out);
    void agent(const Node& n, Agent& out);
    void env(const Node& n, EnvSpec& out);
    void filesystem(const Node& n, Filesystem& out);
    void fsGrant(const Node& n, FSGrant& out);
    void network(const Node& n, Network& out);
    void netGrant(const Node& n, NetGrant& out);
    void limits(const Node& n, Limits& out);

    void texts(const Node& n, std::vector<std::string>& out) {
        list(n, out, "[]string", [this](const Node& item, std::string& v) { text(item, v); });
    }

    const yaml::Document& doc_;
    std::vector<std::string> errors_;
    std::optional<Error> fatal_;
};

void Decoder::mismatch(const Node& n, std::string_view into) {
    // The tag named in the message is the node's own tag when it has one, or else !!map, !!seq, or
    // the tag of the scalar's resolved type.
    std::string tag;
    std::string shown;
    if (n.kind == Kind::Mapping) {
        tag = n.tag.size == 0 ? "!!map" : std::string(this->tag(n));
    } else if (n.kind == Kind::Sequence) {
        tag = n.tag.size == 0 ? "!!seq" : std::string(this->tag(n));
    } else {
        tag = std::string(n.tag.size == 0 ? yaml::tagOf(typeOf(n)) : this->tag(n));
    }
    // Scalars also show their text, cut to at most 7 bytes when longer than 10: "hello world!" (12
    // bytes) appears as `hello w...`. The loop steps back over UTF-8 continuation bytes so that a
    // character is never split.
    if (tag != "!!map" && tag != "!!seq") {
        const std::string_view text = value(n);
        if (text.size() > 10) {
            std::size_t cut = 7;
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            shown = fmt::format(" `{}...`", text.substr(0, cut));
        } else {
            shown = fmt::format(" `{}`", text);
        }
    }
    errors_.push_back(
        fmt::format("line {}: cannot unmarshal {}{} into {}", n.line, tag, shown, into));
}

// Reports each key that repeats an earlier one of the mapping, naming the
// line of its first definition.
bool Decoder::hasDuplicates(const Node& n) {
    // childrenOf lists a mapping's nodes as key, value, key, value, so keys sit at even indexes.
    const auto kids = doc_.childrenOf(n);
    bool any = false;
    auto repeated = [&](const Node& later, const Node& first) {
        errors_.push_back(fmt::format("line {}: mapping key {} already defined at line {}",
                                      later.line, quote(value(later)), first.line));
        any = true;
    };
    if (kids.size() <= 32) {
        // Small mappings, nearly all of them: comparing beats hashing.
        for (std::size_t j = 2; j + 1 < kids.size(); j += 2) {
            // Each key from the second one on is compared with the earlier keys and reported once,
            // against its first match. Keys that are not scalars are never compared.
            const Node& b = doc_.at(kids[j]);
            if (b.kind != Kind::Scalar) continue;
            for (std::size_t i = 0; i < j; i += 2) {
                const Node& a = doc_.at(kids[i]);
                if (a.kind == Kind::Scalar && value(a) == value(b)) {
                    repeated(b, a);
                    break;
                }
            }
        }
        return any;
    }
    // Larger mappings index keys by their text. emplace keeps the first definition, so each later
    // repeat names that first line.
    std::unordered_map<std::string_view, const Node*> first;
    for (std::size_t j = 0; j + 1 < kids.size(); j += 2) {
        const Node& k = doc_.at(kids[j]);
        if (k.kind != Kind::Scalar) continue;
        const auto [at, inserted] = first.emplace(value(k), &k);
        if (!inserted) repeated(k, *at->second);
    }
    return any;
}

// The key/value pairs of a mapping with its merge keys ("<<") resolved: its
// own keys first, then those of each merged mapping that it does not have,
// earlier merges before later ones.
bool Decoder::entries(const Node& n, Entries& out) {
    // Mappings come off a stack. Merge sources are pushed in reverse so earlier ones pop first,
    // which means a merged mapping's own merges are handled before the next sibling merge.
    std::vector<const Node*> work{&n};
    std::unordered_set<std::string_view> seen;  // kept only once there is something to merge
    bool merging = false;
    bool ok = true;
    while (!work.empty()) {
        const Node& m = *work.back();
        work.pop_back();
        // A mapping with duplicate keys contributes nothing, but the walk goes on so that other
        // merged mappings still report their errors.
        if (hasDuplicates(m)) {
            ok = false;
            continue;
        }
        const auto kids = doc_.childrenOf(m);
        std::vector<const Node*> merges;
        for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
            const Node& k = doc_.at(kids[i]);
            const Node& v = doc_.at(kids[i + 1]);
            if (isMergeKey(k)) {
                // A bad merge value is fatal and ends the walk at once.
                if (!mergeSources(v, merges)) return false;
                continue;
            }
            // Once merging has begun, a key already taken is skipped, so a mapping's own value
            // beats merged ones and an earlier merge beats a later one. For example, {a: 1, <<:
            // {a: 2, b: 3}} gives a: 1 and b: 3.
            if (merging && k.kind == Kind::Scalar && !seen.insert(value(k)).second) continue;
            out.emplace_back(&k, &v);
        }
        // seen is filled only at the first merge, with every key gathered so far. Duplicates among
        // the node's own keys were already ruled out by hasDuplicates.
        if (!merges.empty() && !merging) {
            merging = true;
            for (const auto& [k, v] : out) {
                if (k->kind == Kind::Scalar) seen.insert(value(*k));
            }
        }
        work.insert(work.end(), merges.rbegin(), merges.rend());
    }
    return ok;
}

// The mappings that the value of a merge key brings in: a mapping or a list of them.
bool Decoder::mergeSources(const Node& v, std::vector<const Node*>& out) {
    if (v.kind == Kind::Mapping) {
        out.push_back(&v);
        return true;
    }
    // Any other value, or a sequence that holds something other than a mapping, sets the fatal
    // error.
    bool ok = v.kind == Kind::Sequence;
    if (ok) {
        for (std::uint32_t s : doc_.childrenOf(v)) {
            ok = ok && doc_.at(s).kind == Kind::Mapping;
            out.push_back(&doc_.at(s));
        }
    }
    if (!ok) fatal_ = Error("yaml: map merge requires map or sequence of maps as the value");
    return ok;
}

template <class Field>
void Decoder::record(const Node& n, std::string_view type, Field&& field) {
    // A null value leaves the target's defaults untouched. After a fatal error nothing more is
    // decoded.
    if (fatal_ || isNull(n)) return;
    if (n.kind != Kind::Mapping) return mismatch(n, type);
    Entries pairs;
    // When resolving the entries fails, their errors are already recorded and no field is set.
    if (!entries(n, pairs)) return;
    for (const auto& [k, v] : pairs) {
        if (k->kind != Kind::Scalar) {
            mismatch(*k, "string");
            continue;
        }
        // A null key gets an empty name, which no field matches, so it is reported as not found.
        const std::string_view name = isNull(*k) ? std::string_view() : value(*k);
        // field returns false for a name it does not know, and the message names the key and the
        // type name passed in.
        if (!field(name, *v)) {
            errors_.push_back(
                fmt::format("line {}: field {} not found in type {}", k->line, name, type));
        }
    }
}

void Decoder::text(const Node& n, std::string& out) {
    if (n.kind != Kind::Scalar) return mismatch(n, "string");
    // A null scalar gives an empty string. Any other scalar is taken as its text whatever its
    // resolved type, so image: 80 yields "80".
    if (isNull(n)) {
        out.clear();
        return;
    }
    out = value(n);
}

void Decoder::integer(const Node& n, std::int64_t& out) {
    if (n.kind != Kind::Scalar) return mismatch(n, "int");
    const Resolved type = typeOf(n);
    // Null counts as 0. Only a scalar that resolves to Int and whose text parseInt accepts is
    // stored; anything else is reported, including a quoted number without an !!int tag.
    if (type == Resolved::Null) {
        out = 0;
        return;
    }
    if (type == Resolved::Int) {
        if (auto v = yaml::parseInt(value(n))) {
            out = *v;
            return;
        }
    }
    mismatch(n, "int");
}

void Decoder::textMap(const Node& n, std::map<std::string, std::string>& out) {
    if (fatal_ || isNull(n)) return;
    if (n.kind != Kind::Mapping) return mismatch(n, "map[string]string");
    Entries pairs;
    if (!entries(n, pairs)) return;
    for (const auto& [k, v] : pairs) {
        std::string key;
        // Failures are detected by a change in the error count. A key that fails skips its value,
        // and a pair is stored only when both key and value decode.
        const std::size_t before = errors_.size();
        text(*k, key);
        if (errors_.size() != before) continue;
        std::string value;
        text(*v, value);
        if (errors_.size() == before) out[std::move(key)] = std::move(value);
    }
}

template <class T, class Item>
void Decoder::list(const Node& n, std::vector<T>& out, std::string_view type, Item&& item) {
    // Unlike record, list empties its target first, so a null value gives an empty list.
    if (fatal_) return;
    out.clear();
    if (isNull(n)) return;
    if (n.kind != Kind::Sequence) return mismatch(n, type);
    const auto kids = doc_.childrenOf(n);
    out.reserve(kids.size());
    for (std::uint32_t k : kids) {
        // An item that adds errors is dropped, but the remaining items are still decoded so that
        // every bad item is reported.
        const std::size_t before = errors_.size();
        T value{};
        item(doc_.at(k), value);
        if (errors_.size() == before) out.push_back(std::move(value));
    }
}

void Decoder::sandbox(const Node& n, Sandbox& out) {
    // Keys must match these names exactly. Any other key makes the callback return false, which
    // record reports as not found.
    record(n, "config.Sandbox", [&](std::string_view name, const Node& v) {
        if (name == "apiVersion")
            text(v, out.APIVersion);
        else if (name == "kind")
            text(v, out.Kind);
        else if (name == "metadata")
            metadata(v, out.Metadata);
        else if (name == "spec")
            spec(v, out.Spec);
        else
            return false;
        return true;
    });
}

void Decoder::metadata(const Node& n, Metadata& out) {
    record(n, "config.Metadata", [&](std::string_view name, const Node& v) {
        if (name != "name") return false;
        text(v, out.Name);
        return true;
    });
}

void Decoder::spec(const Node& n, Spec& out) {
    record(n, "config.Spec", [&](std::string_view name, const Node& v) {
        if (name == "image")
            text(v, out.Image);
        else if (name == "agent")
            agent(v, out.Agent);
        else if (name == "filesystem")
            filesystem(v, out.Filesystem);
        else if (name == "network")
            network(v, out.Network);
        else if (name == "limits")
            limits(v, out.Limits);
        else if (name == "onViolation")
            text(v, out.OnViolation);
        else
            return false;
        return true;
    });
}

void Decoder::agent(const Node& n, Agent& out) {
    record(n, "config.Agent", [&](std::string_view name, const Node& v) {
        if (name == "command")
            texts(v, out.Command);
        else if (name == "workdir")
            text(v, out.Workdir);
        else if (name == "env")
            env(v, out.Env);
        else
            return false;
        return true;
    });
}

void Decoder::env(const Node& n, EnvSpec& out) {
    record(n, "config.EnvSpec", [&](std::string_view name, const Node& v) {
        if (name == "set")
            textMap(v, out.Set);
        else if (name == "secrets")
            texts(v, out.Secrets);
        else if (name == "allow")
            texts(v, out.Allow);
        else
            return false;
        return true;
    });
}

void Decoder::filesystem(const Node& n, Filesystem& out) {
    record(n, "config.Filesystem", [&](std::string_view name, const Node& v) {
        if (name != "grants") return false;
        // Each grant goes through fsGrant as a record of its own, and grants with errors drop out
        // of the list.
        list(v, out.Grants, "[]config.FSGrant",
             [this](const Node& item, FSGrant& g) { fsGrant(item, g); });
        return true;
    });
}

void Decoder::fsGrant(const Node& n, FSGrant& out) {
    record(n, "config.FSGrant", [&](std::string_view name, const Node& v) {
        if (name == "hostPath")
            text(v, out.HostPath);
        else if (name == "mountPath")
            text(v, out.MountPath);
        else if (name == "mode")
            text(v, out.Mode);
        else if (name == "log")
            text(v, out.Log);
        else
            return false;
        return true;
    });
}

void Decoder::network(const Node& n, Network& out) {
    record(n, "config.Network", [&](std::string_view name, const Node& v) {
        if (name == "default")
            text(v, out.Default);
        else if (name == "grants")
            list(v, out.Grants, "[]config.NetGrant",
                 [this](const Node& item, NetGrant& g) { netGrant(item, g); });
        else
            return false;
        return true;
    });
}

void Decoder::netGrant(const Node& n, NetGrant& out) {
    record(n, "config.NetGrant", [&](std::string_view name, const Node& v) {
        if (name == "host")
            text(v, out.Host);
        else if (name == "ports")
            list(v, out.Ports, "[]int",
                 [this](const Node& item, std::int64_t& p) { integer(item, p); });
        else if (name == "log")
            text(v, out.Log);
        else
            return false;
        return true;
    });
}

void Decoder::limits(const Node& n, Limits& out) {
    record(n, "config.Limits", [&](std::string_view name, const Node& v) {
        if (name == "cpu")
            text(v, out.CPU);
        else if (name == "memory")
            text(v, out.Memory);
        else
            return false;
        return true;
    });
}

}  // namespace

Result<Sandbox> decode(std::string_view text) {
    // A stream with no document yields "EOF".
    auto doc = TRY(yaml::readFirstDocument(text));
    if (!doc) return fail(Error("EOF"));
    Decoder decoder(*doc);
    Sandbox out;
    // Decoding starts at the root node, read as config.Sandbox. Any collected error replaces the
    // partly filled record.
    decoder.sandbox(doc->rootNode(), out);
    TRY(decoder.result());
    return out;
}

}  // namespace boxwarden::config
