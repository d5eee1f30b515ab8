// Whole writes to the standard streams, flushed at once so that results on
// standard output and notes on standard error keep their order.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/text.h"

namespace boxwarden::cli {

inline void writeTo(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

inline void writeStdout(std::string_view text) {
    writeTo(stdout, text);
}
inline void writeStderr(std::string_view text) {
    writeTo(stderr, text);
}

// `text` followed by spaces up to `width` characters (counted as code points,
// not bytes); longer text stays whole. The columns of the list subcommands.
inline std::string padRight(std::string_view text, std::size_t width) {
    std::size_t runes = 0;
    for (std::string_view rest = text; !rest.empty(); ++runes)
        rest.remove_prefix(decodeRune(rest).size);
    std::string out(text);
    if (runes < width) out.append(width - runes, ' ');
    return out;
}

}  // namespace boxwarden::cli
