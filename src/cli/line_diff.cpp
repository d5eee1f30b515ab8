#include "cli/line_diff.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/output.h"
#include "base/text.h"

namespace boxwarden::cli {

namespace {

// The diff is the walk over the longest-common-subsequence table of the two
// texts: from the start, equal lines are kept; otherwise the old line goes
// ("  - ") unless adding the new line ("  + ") keeps strictly more lines in
// common. Filling that table whole costs (n+1) x (m+1) cells, gigabytes for
// long texts, so the same walk is found in linear space instead:
//
// - A walk that passes a point (i, j) continues exactly as the walk of the
//   texts' rests from there, and up to it exactly as the walk of the texts'
//   beginnings to there. So once a point of the walk is known, the two halves
//   are diffed on their own (Hirschberg's divide and conquer).
// - The point where the walk first reaches the middle old line is found in
//   one pass over the table from its end, keeping two rows: besides the
//   table's values, each cell above the middle row carries the column at
//   which the walk from that cell reaches the middle row.
// - A walk with D removals and additions never leaves the diagonals that D
//   edits can reach, so each pass computes only that band: the time is about
//   (lines) x (edits), not (lines) x (lines), when the texts are alike.
//
// Small pieces are diffed with the whole table, as before.

using Id = std::uint32_t;    // a line, numbered: equal lines have equal numbers
using Dist = std::uint32_t;  // removals plus additions from a point to the end
constexpr Dist kFar = std::numeric_limits<Dist>::max() / 2;  // outside the band
constexpr std::size_t kTableCells = 1 << 14;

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

// Old lines [a0, a0 + n) against new lines [b0, b0 + m).
struct Span {
    std::size_t a0, n, b0, m;
};

// Where the walk of a span first reaches its middle row.
struct Crossing {
    Dist total;          // edits from the span's start to its end
    std::size_t column;  // the column at which the walk reaches the middle row
    Dist rest;           // edits from that point to the span's end
};

class Differ {
  public:
    Differ(std::vector<std::string_view> a, std::vector<std::string_view> b)
        : a_(std::move(a)), b_(std::move(b)) {
        std::unordered_map<std::string_view, Id> ids;
        auto number = [&](const std::vector<std::string_view>& lines, std::vector<Id>& out) {
            out.reserve(lines.size());
            for (auto line : lines) out.push_back(ids.emplace(line, ids.size()).first->second);
        };
        number(a_, ida_);
        number(b_, idb_);
        out_.reserve(a_.size() + b_.size());
    }

    std::vector<std::string> run() {
        const Span all{0, a_.size(), 0, b_.size()};
        if (small(all)) {
            byTable(all);
        } else if (!anyCommonLine()) {
            for (std::size_t i = 0; i < all.n; ++i) remove(i);
            for (std::size_t j = 0; j < all.m; ++j) add(j);
        } else {
            diff(all, edits());
        }
        return std::move(out_);
    }

  private:
    static bool small(const Span& s) { return s.n < 2 || (s.n + 1) * (s.m + 1) <= kTableCells; }

    bool anyCommonLine() const {
        const std::unordered_set<Id> old(ida_.begin(), ida_.end());
        return std::any_of(idb_.begin(), idb_.end(), [&](Id id) { return old.contains(id); });
    }

    // The fewest removals and additions that turn the old lines into the new
    // ones, by the furthest-reaching walks of each count (Myers): linear
    // space, and time that grows with the count rather than with the table.
    Dist edits() const {
        const auto n = static_cast<std::ptrdiff_t>(ida_.size());
        const auto m = static_cast<std::ptrdiff_t>(idb_.size());
        // reach[k + m]: the furthest old line reached on diagonal k = i - j,
        // -1 when no walk of the count so far reaches it.
        std::vector<std::ptrdiff_t> reach(static_cast<std::size_t>(n + m + 1), -1);
        auto at = [&](std::ptrdiff_t k) -> std::ptrdiff_t& {
            return reach[static_cast<std::size_t>(k + m)];
        };
        for (std::ptrdiff_t d = 0;; ++d) {
            for (std::ptrdiff_t k = std::max(-d, -m); k <= std::min(d, n); ++k) {
                if ((k + d) % 2 != 0) continue;
                std::ptrdiff_t i = d == 0 ? 0 : -1;
                if (k > -m && at(k - 1) >= 0 && at(k - 1) < n) i = at(k - 1) + 1;  // a removal
                if (k < n && at(k + 1) >= 0 && at(k + 1) - k <= m)
                    i = std::max(i, at(k + 1));  // an addition
                if (i < 0) continue;
                while (i < n && i - k < m && ida_[i] == idb_[i - k]) ++i;
                at(k) = i;
                if (i == n && i - k == m) return static_cast<Dist>(d);
            }
        }
    }

    void keep(std::size_t i) { emit("    ", a_[i]); }
    void remove(std::size_t i) { emit("  - ", a_[i]); }
    void add(std::size_t j) { emit("  + ", b_[j]); }
    void emit(std::string_view prefix, std::string_view line) {
        std::string& text = out_.emplace_back();
        text.reserve(prefix.size() + line.size());
        text.append(prefix).append(line);
    }

    // Diffs a span whose walk needs `edits` removals and additions.
    void diff(const Span& s, Dist edits) {
        if (small(s)) return byTable(s);
        split(s, cross(s, edits));
    }

    void split(const Span& s, const Crossing& x) {
        const std::size_t mid = s.n / 2;
        diff({s.a0, mid, s.b0, x.column}, x.total - x.rest);
        diff({s.a0 + mid, s.n - mid, s.b0 + x.column, s.m - x.column}, x.rest);
    }

    // The walk with the whole table of common-subsequence lengths.
    void byTable(const Span& s) {
        const std::size_t n = s.n, m = s.m;
        const Id* a = ida_.data() + s.a0;
        const Id* b = idb_.data() + s.b0;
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
        std::size_t i = 0, j = 0;
        while (i < n && j < m) {
            if (a[i] == b[j]) {
                keep(s.a0 + i++), ++j;
            } else if (lcs(i + 1, j) < lcs(i, j + 1)) {
                add(s.b0 + j++);
            } else {
                remove(s.a0 + i++);
            }
        }
        for (; i < n; ++i) remove(s.a0 + i);
        for (; j < m; ++j) add(s.b0 + j);
    }

    // One pass over the span's table from its end, in edits to the end
    // rather than common lines (the walk's choices are the same: removing
    // goes first unless adding leaves strictly fewer edits), limited to the
    // diagonals that `band` edits can reach; cells outside count as kFar.
    // Counts never pass kFar + n + m, so they cannot overflow.
    Crossing cross(const Span& s, Dist band) {
        using Index = std::ptrdiff_t;
        const auto n = static_cast<Index>(s.n), m = static_cast<Index>(s.m), mid = n / 2;
        const Id* a = ida_.data() + s.a0;
        const Id* b = idb_.data() + s.b0;
        // Diagonals k = i - j from ceil((delta - band) / 2) to floor((delta + band) / 2).
        const Index kLow = -((static_cast<Index>(band) - (n - m)) / 2);
        const Index kHigh = (static_cast<Index>(band) + (n - m)) / 2;

        // Two rows of edits and of the columns where the walk meets the
        // middle row, with a spare cell right of each row.
        const auto width = static_cast<std::size_t>(m + 2);
        std::vector<Dist> below(width, kFar), row(width, kFar), middle;
        std::vector<Index> meetBelow(width, 0), meet(width, 0);
        for (Index i = n; i >= 0; --i) {
            const Index lo = std::max<Index>(0, i - kHigh), hi = std::min(m, i - kLow);
            row[hi + 1] = kFar;
            Index j = hi;
            if (i == n) {
                // The last row: only additions are left.
                for (; j >= lo; --j) row[j] = j == m ? 0 : row[j + 1] + 1;
            } else if (i >= mid) {
                if (j == m) row[j] = below[j] + 1, --j;
                for (const Id ai = a[i]; j >= lo; --j) {
                    row[j] = b[j] == ai ? below[j + 1] : std::min(below[j], row[j + 1]) + 1;
                }
            } else {
                // Above the middle row each cell also learns where the walk
                // from it meets that row: from the cell it steps to.
                const bool last = i + 1 == mid;
                auto down = [&](Index to) { return last ? to : meetBelow[to]; };
                if (j == m) row[j] = below[j] + 1, meet[j] = down(j), --j;
                for (const Id ai = a[i]; j >= lo; --j) {
                    if (b[j] == ai) {
                        row[j] = below[j + 1], meet[j] = down(j + 1);
                    } else if (below[j] <= row[j + 1]) {
                        row[j] = below[j] + 1, meet[j] = down(j);
                    } else {
                        row[j] = row[j + 1] + 1, meet[j] = meet[j + 1];
                    }
                }
            }
            if (lo > 0) row[lo - 1] = kFar;
            if (i == mid) middle = row;
            std::swap(row, below);
            std::swap(meet, meetBelow);
        }
        const auto column = static_cast<std::size_t>(meetBelow[0]);
        return {below[0], column, middle[column]};
    }

    std::vector<std::string_view> a_, b_;
    std::vector<Id> ida_, idb_;
    std::vector<std::string> out_;
};

}  // namespace

std::vector<std::string> diffLines(std::string_view oldText, std::string_view newText) {
    return Differ(splitLines(oldText), splitLines(newText)).run();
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
