// The first document of a YAML stream as a tree of nodes with their line
// numbers, read from libyaml's event stream. Aliases are shared: a node that is
// referred to several times is stored once, so a document of many aliases
// costs the memory of its text, and its size with every alias expanded is
// bounded before anyone walks it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace boxwarden::config::yaml {

enum class Kind : std::uint8_t { Scalar, Mapping, Sequence };

// A piece of Document::text.
struct Span {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

struct Node {
    Kind kind = Kind::Scalar;
    bool plain =
        false;     // a plain scalar without an explicit tag: its type is resolved from its text
    int line = 0;  // from 1
    Span value;    // a scalar's text
    Span tag;      // the explicit tag in short form ("!!str", "!local"), or empty
    std::uint32_t first =
        0;  // children in Document::children: keys and values alternate in a mapping
    std::uint32_t count = 0;
    std::uint64_t expanded = 1;  // nodes below and including this one, with every alias expanded
};

// The nodes keep their texts in one buffer: a definition has hundreds of
// small scalars, and one allocation for them all is what keeps reading fast.
struct Document {
    std::vector<Node> nodes;
    std::vector<std::uint32_t> children;
    std::string text;
    std::uint32_t root = 0;

    std::string_view value(const Node& n) const { return view(n.value); }
    std::string_view tag(const Node& n) const { return view(n.tag); }
    std::string_view view(Span s) const { return std::string_view(text).substr(s.offset, s.size); }
    const Node& rootNode() const { return nodes[root]; }
    std::span<const std::uint32_t> childrenOf(const Node& n) const {
        return {children.data() + n.first, n.count};
    }
    const Node& at(std::uint32_t index) const { return nodes[index]; }
};

// With every alias expanded, a document may hold this many times its own
// number of nodes, and never less than kExpansionFloor nodes.
inline constexpr std::uint64_t kExpansionFactor = 10;
inline constexpr std::uint64_t kExpansionFloor = 10000;
// Collections nested deeper than this are refused.
inline constexpr int kMaxDepth = 10000;

// The first document of `text`, or nothing when the stream holds no document.
Result<std::optional<Document>> readFirstDocument(std::string_view text);

}  // namespace boxwarden::config::yaml
