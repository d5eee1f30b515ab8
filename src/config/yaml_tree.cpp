/*
 * Builds a Document from libyaml's events for the first document of the input. Parser::run pulls
 * each event and passes it to scalar, alias, start or end. Each new node is appended to
 * Document::nodes, and its index becomes the root or goes on pending_, a stack of child indices
 * shared by all open collections. When a collection ends, its run of pending_ moves into
 * Document::children, so aliases reuse one node instead of copying it. After the document ends,
 * the root's expanded size is checked against a limit taken from the node count.
 */
#include "config/yaml_tree.h"

#include <yaml.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace boxwarden::config::yaml {
namespace {

// Tags with this prefix are stored as "!!" plus the rest, so "tag:yaml.org,2002:str" becomes
// "!!str".
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Appends `piece` to the document's text.
Span store(Document& doc, std::string_view piece) {
    const Span s{static_cast<std::uint32_t>(doc.text.size()),
                 static_cast<std::uint32_t>(piece.size())};
    doc.text += piece;
    return s;
}

// The tag in short form ("!!str" for the core schema's), stored; none for the
// non-specific "!", which counts as no tag.
Span storeTag(Document& doc, const yaml_char_t* tag) {
    if (tag == nullptr) return {};
    std::string_view t(reinterpret_cast<const char*>(tag));
    if (t == "!") return {};
    if (t.starts_with(kCoreTagPrefix)) {
        // The two stores land back to back in doc.text, so one span starting at the "!!" and two
        // bytes longer than the suffix covers both: "tag:yaml.org,2002:int" gives "!!int", size 3
        // + 2 = 5.
        const Span s = store(doc, "!!");
        return Span{s.offset, store(doc, t.substr(kCoreTagPrefix.size())).size + 2};
    }
    return store(doc, t);
}

// A null libyaml string, as for an absent anchor, becomes an empty view; the parser reads an empty
// anchor name as no anchor.
std::string_view text(const yaml_char_t* s) {
    return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// Expanded counts stop at UINT64_MAX instead of wrapping, so heavy aliasing still exceeds the
// limit: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

class Parser {
  public:
    explicit Parser(std::string_view input) : input_(input) {
        // Scalars never take more room than their source, and a node takes a
        // handful of bytes of it at least.
        doc_.text.reserve(input.size());
        doc_.nodes.reserve(input.size() / 8 + 4);
        doc_.children.reserve(input.size() / 8 + 4);
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(input.data()),
                                     input.size());
    }
    ~Parser() { yaml_parser_delete(&parser_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    Result<std::optional<Document>> run();

  private:
    // A collection whose children are still being read.
    struct Open {
        std::uint32_t node;
        std::size_t firstPending;  // where its children start in pending_
        // Empty when the collection has no anchor; a non-empty one enters anchors_ only when the
        // collection ends.
        std::string anchor;
    };

    Error syntaxError() const;
    Result<void> scalar(const yaml_event_t& event);
    Result<void> alias(const yaml_event_t& event);
    Result<void> start(const yaml_event_t& event, Kind kind, const yaml_char_t* anchor,
                       const yaml_char_t* tag);
    void end();
    void attach(std::uint32_t index);

    std::string_view input_;
    yaml_parser_t parser_;
    Document doc_;
    // Child indices of every open collection, each collection's run stacked above its parent's;
    // Open::firstPending marks where a run begins.
    std::vector<std::uint32_t> pending_;
    std::vector<Open> open_;
    // Anchor name to node index; a later anchor of the same name replaces the earlier one, so
    // aliases resolve to the most recent definition.
    std::unordered_map<std::string, std::uint32_t> anchors_;
    bool haveRoot_ = false;
};

Error Parser::syntaxError() const {
    std::size_t line = 0;
    // Reader errors report a byte offset rather than a mark, so the line is found by counting
    // newlines before that offset, clamped to the input's size.
    if (parser_.error == YAML_READER_ERROR) {
        const std::size_t offset = std::min(parser_.problem_offset, input_.size());
        line = static_cast<std::size_t>(std::count(input_.begin(), input_.begin() + offset, '\n'));
    } else {
        line = parser_.problem_mark.line;
    }
    std::string_view problem =
        parser_.problem ? parser_.problem : "unknown problem parsing YAML content";
    return errorf("yaml: line {}: {}", line + 1, problem);
}

// With no collection open the node is the document's root; otherwise it waits in pending_ until
// its enclosing collection ends.
void Parser::attach(std::uint32_t index) {
    if (open_.empty()) {
        doc_.root = index;
        haveRoot_ = true;
    } else {
        pending_.push_back(index);
    }
}

Result<void> Parser::scalar(const yaml_event_t& event) {
    const auto& s = event.data.scalar;
    Node n;
    n.kind = Kind::Scalar;
    n.tag = storeTag(doc_, s.tag);
    // A quoted or tagged scalar is taken as written; only an untagged plain one has its type
    // resolved from its text.
    n.plain = s.style == YAML_PLAIN_SCALAR_STYLE && n.tag.size == 0;
    n.value = store(doc_, std::string_view(reinterpret_cast<const char*>(s.value), s.length));
    n.line = static_cast<int>(event.start_mark.line) + 1;
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    doc_.nodes.push_back(std::move(n));
    if (s.anchor) anchors_[std::string(text(s.anchor))] = index;
    attach(index);
    return {};
}

Result<void> Parser::alias(const yaml_event_t& event) {
    const std::string name(text(event.data.alias.anchor));
    // An alias to a collection that is still open would make that collection contain itself, so it
    // is refused before the anchor lookup.
    for (const Open& o : open_) {
        if (o.anchor == name) return fail("yaml: anchor '{}' value contains itself", name);
    }
    const auto it = anchors_.find(name);
    if (it == anchors_.end()) return fail("yaml: unknown anchor '{}' referenced", name);
    // The alias adds no node: the anchored node's index is attached again, so the node is shared
    // and its expanded size is counted once per reference.
    attach(it->second);
    return {};
}

Result<void> Parser::start(const yaml_event_t& event, Kind kind, const yaml_char_t* anchor,
                           const yaml_char_t* tag) {
    // Depth counts open collections, so kMaxDepth nested collections are accepted and the next one
    // is refused.
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
        return fail("yaml: line {}: exceeded max depth of {}", event.start_mark.line + 1,
                    kMaxDepth);
    }
    Node n;
    n.kind = kind;
    n.tag = storeTag(doc_, tag);
    n.line = static_cast<int>(event.start_mark.line) + 1;
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    doc_.nodes.push_back(std::move(n));
    // Attached before it is pushed on open_, so it lands in its parent's run of pending_ and its
    // own run starts just after it.
    attach(index);
    // An anchor becomes usable once its collection is complete; an alias to
    // it from inside would make the node contain itself.
    open_.push_back(Open{index, pending_.size(), std::string(text(anchor))});
    return {};
}

void Parser::end() {
    Open o = std::move(open_.back());
    open_.pop_back();
    Node& n = doc_.nodes[o.node];
    // Nested collections ended earlier and already moved their runs out, so this node's children
    // are appended contiguously from the current end of children.
    n.first = static_cast<std::uint32_t>(doc_.children.size());
    n.count = static_cast<std::uint32_t>(pending_.size() - o.firstPending);
    std::uint64_t expanded = 1;
    for (std::size_t i = o.firstPending; i < pending_.size(); ++i) {
        doc_.children.push_back(pending_[i]);
        // A sequence holding three aliases to a mapping of expanded size 5 gets 1 + 3 × 5 = 16.
        expanded = saturatingAdd(expanded, doc_.nodes[pending_[i]].expanded);
    }
    n.expanded = expanded;
    pending_.resize(o.firstPending);
    if (!o.anchor.empty()) anchors_[o.anchor] = o.node;
}

Result<std::optional<Document>> Parser::run() {
    bool inDocument = false;
    for (;;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser_, &event)) return fail(syntaxError());
        // Frees the event when each iteration ends, including early returns through TRY and the
        // goto.
        struct Guard {
            yaml_event_t* e;
            ~Guard() { yaml_event_delete(e); }
        } guard{&event};

        switch (event.type) {
            case YAML_STREAM_END_EVENT:
                return std::optional<Document>();
            case YAML_DOCUMENT_START_EVENT:
                inDocument = true;
                break;
            case YAML_DOCUMENT_END_EVENT:
                // An empty document, or an end with no document start seen, yields no document.
                if (!inDocument || !haveRoot_) return std::optional<Document>();
                goto done;
            case YAML_SCALAR_EVENT:
                TRY(scalar(event));
                break;
            case YAML_ALIAS_EVENT:
                TRY(alias(event));
                break;
            case YAML_SEQUENCE_START_EVENT:
                TRY(start(event, Kind::Sequence, event.data.sequence_start.anchor,
                          event.data.sequence_start.tag));
                break;
            case YAML_MAPPING_START_EVENT:
                TRY(start(event, Kind::Mapping, event.data.mapping_start.anchor,
                          event.data.mapping_start.tag));
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                end();
                break;
            default:
                break;
        }
    }
done:
    const std::uint64_t own = doc_.nodes.size();
    // For 500 nodes the limit is max(10000, 5000) = 10000; for 2000 nodes it is 20000.
    const std::uint64_t limit = std::max(kExpansionFloor, own * kExpansionFactor);
    if (doc_.rootNode().expanded > limit) {
        return fail(
            "yaml: document contains excessive aliasing (more than {} nodes once aliases are "
            "expanded)",
            limit);
    }
    return std::optional<Document>(std::move(doc_));
}

}  // namespace

Result<std::optional<Document>> readFirstDocument(std::string_view text) {
    // Offsets into the document's text are 32 bits wide.
    if (text.size() >= UINT32_MAX / 2)
        return fail("yaml: input of {} bytes is too large", text.size());
    Parser parser(text);
    return parser.run();
}

}  // namespace boxwarden::config::yaml
