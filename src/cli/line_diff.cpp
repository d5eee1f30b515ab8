#include "cli/line_diff.h"

#include <algorithm>
#include <cstdint>

#include "base/output.h"
#include "base/text.h"

namespace boxwarden::cli {

namespace {

// Trailing line feeds are dropped before splitting, so "a\n" and "a" are one
// line and an empty text is a single empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::vector<std::string_view> lines;
    for (;;) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string prefixed(std::string_view prefix, std::string_view line) {
    std::string out;
    out.reserve(prefix.size() + line.size());
    out.append(prefix).append(line);
    return out;
}

}  // namespace

std::vector<std::string> diffLines(std::string_view oldText, std::string_view newText) {
    const auto a = splitLines(oldText);
    const auto b = splitLines(newText);
    const std::size_t n = a.size(), m = b.size();

    // lcs(i, j): length of the longest common subsequence of a[i:] and b[j:],
    // filled from the end in one flat (n+1) x (m+1) table.
    std::vector<std::uint32_t> table((n + 1) * (m + 1), 0);
    auto lcs = [&](std::size_t i, std::size_t j) -> std::uint32_t& {
        return table[i * (m + 1) + j];
    };
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            lcs(i, j) =
                a[i] == b[j] ? lcs(i + 1, j + 1) + 1 : std::max(lcs(i + 1, j), lcs(i, j + 1));
        }
    }

    std::vector<std::string> out;
    out.reserve(n + m);
    std::size_t i = 0, j = 0;
    while (i < n && j < m) {
        if (a[i] == b[j]) {
            out.push_back(prefixed("    ", a[i]));
            ++i, ++j;
        } else if (lcs(i + 1, j) < lcs(i, j + 1)) {
            out.push_back(prefixed("  + ", b[j++]));
        } else {
            out.push_back(prefixed("  - ", a[i++]));
        }
    }
    for (; i < n; ++i) out.push_back(prefixed("  - ", a[i]));
    for (; j < m; ++j) out.push_back(prefixed("  + ", b[j]));
    return out;
}

void printDiff(std::string_view oldText, std::string_view newText) {
    std::string text;
    // The lines are stored or user-written text: control characters in them
    // are shown, never passed to the terminal.
    for (const auto& line : diffLines(oldText, newText))
        text.append(escapeControls(line)).push_back('\n');
    writeStdout(text);
}

}  // namespace boxwarden::cli
