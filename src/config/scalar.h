// What a YAML reader makes of the text of a plain scalar: the decoder needs
// it for nulls and integers, the writer to know which strings must be quoted
// to be read back as strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace boxwarden::config::yaml {

enum class Resolved { Null, Bool, Int, Float, Timestamp, Merge, Str };

// The type of a plain scalar, as our decoder reads it.
Resolved resolvePlain(std::string_view text);

// The tag word for a resolved type: "!!int", "!!str" and so on.
std::string_view tagOf(Resolved type);

// The value of a plain scalar that resolves to an integer and fits 64 bits:
// decimal, "0x", "0o", "0b" or leading-zero octal, with a sign and underscores.
std::optional<std::int64_t> parseInt(std::string_view text);

// True when some YAML reader, old or new, would read the plain text as
// something else than a string: null words, booleans (also y/n/yes/no/on/off),
// integers and floats in every form and size, timestamps, base-60 numbers and
// the merge key. Such strings are written in double quotes.
bool readsAsNonString(std::string_view text);

}  // namespace boxwarden::config::yaml
