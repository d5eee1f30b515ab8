#include "cli/line_diff.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <random>

#include "support/forked.h"

namespace boxwarden::cli {
namespace {

struct DiffCase {
    const char* name;
    const char* oldText;
    const char* newText;
    std::vector<std::string> want;
};

TEST(DiffLines, Table) {
    const DiffCase cases[] = {
        {"equal texts keep every line", "a\nb\n", "a\nb\n", {"    a", "    b"}},
        {"changed line shows removal then addition",
         "a\nb\nc\n",
         "a\nB\nc\n",
         {"    a", "  - b", "  + B", "    c"}},
        {"added line in the middle", "a\nc\n", "a\nb\nc\n", {"    a", "  + b", "    c"}},
        {"removed line at the end", "a\nb\n", "a\n", {"    a", "  - b"}},
        {"trailing line feeds do not count", "a\n\n\n", "a", {"    a"}},
        {"empty old text is one empty line", "", "a\n", {"  - ", "  + a"}},
        {"both empty", "", "", {"    "}},
        {"inner empty lines are lines", "a\n\nb\n", "a\nb\n", {"    a", "  - ", "    b"}},
        {"all different: removals first on ties",
         "a\nb\n",
         "c\nd\n",
         {"  - a", "  - b", "  + c", "  + d"}},
        // A longer common run after the first line wins over matching it.
        {"addition preferred when it keeps more in common",
         "x\na\nb\n",
         "a\nb\nx\n",
         {"  - x", "    a", "    b", "  + x"}},
        {"moved block",
         "k: 1\nm:\n    - p\nz: 2\n",
         "m:\n    - p\nk: 1\nz: 2\n",
         {"  - k: 1", "    m:", "        - p", "  + k: 1", "    z: 2"}},
        {"spaces and carriage returns compare byte for byte",
         "a \nb\r\n",
         "a\nb\n",
         {"  - a ", "  - b\r", "  + a", "  + b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(diffLines(c.oldText, c.newText), c.want) << c.name;
    }
}

TEST(DiffLines, EveryLineOfBothTextsAppearsOnce) {
    // Whatever the alignment, reading the "-" and kept lines gives the old
    // text and the "+" and kept lines the new one.
    const std::string oldText = "a\nb\nc\nb\na\nd\n";
    const std::string newText = "b\na\nc\nd\na\nb\ne\n";
    std::string rebuiltOld, rebuiltNew;
    for (const auto& line : diffLines(oldText, newText)) {
        const auto prefix = line.substr(0, 4);
        const auto text = line.substr(4) + "\n";
        if (prefix != "  + ") rebuiltOld += text;
        if (prefix != "  - ") rebuiltNew += text;
        EXPECT_TRUE(prefix == "    " || prefix == "  + " || prefix == "  - ") << line;
    }
    EXPECT_EQ(rebuiltOld, oldText);
    EXPECT_EQ(rebuiltNew, newText);
}

// The diff as defined: the walk over the whole table of common-subsequence
// lengths. Lines are not empty, so joining them with line feeds and
// splitting the text again gives them back.
std::vector<std::string> tableDiff(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<int>> lcs(n + 1, std::vector<int>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            lcs[i][j] =
                a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
        }
    }
    std::vector<std::string> out;
    std::size_t i = 0, j = 0;
    while (i < n && j < m) {
        if (a[i] == b[j]) {
            out.push_back("    " + a[i++]), ++j;
        } else if (lcs[i + 1][j] < lcs[i][j + 1]) {
            out.push_back("  + " + b[j++]);
        } else {
            out.push_back("  - " + a[i++]);
        }
    }
    for (; i < n; ++i) out.push_back("  - " + a[i]);
    for (; j < m; ++j) out.push_back("  + " + b[j]);
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Random texts, from unrelated to nearly equal, over few distinct lines so
// that ties and repeated lines abound; up to a few hundred lines, so the
// long-text path and its widening band are taken as well as the table.
std::string sameAsTheTable() {
    std::mt19937 rng(17);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 400; ++round) {
        const int kinds = pick(1, 9);
        auto line = [&] { return std::string(1, static_cast<char>('a' + pick(0, kinds - 1))); };
        std::vector<std::string> a(pick(1, 300)), b;
        std::generate(a.begin(), a.end(), line);
        if (round % 2 == 0) {
            b.resize(pick(1, 300));
            std::generate(b.begin(), b.end(), line);
        } else {
            b = a;
            for (int edits = pick(0, 80); edits > 0 && !b.empty(); --edits) {
                const auto at = b.begin() + pick(0, static_cast<int>(b.size()) - 1);
                if (pick(0, 2) == 0) {
                    b.erase(at);
                } else {
                    b.insert(at, line() + line());
                }
            }
            if (b.empty()) b.push_back("z");
        }
        if (diffLines(joined(a), joined(b)) != tableDiff(a, b)) {
            return fmt::format("round {}: {} against {} lines differ from the table", round,
                               a.size(), b.size());
        }
    }
    return "ok";
}

// A definition-like text of 50,000 lines (10,000 grants of five lines, most
// of them repeated) against a copy with grants changed, removed and added.
// With a table of all pairs this needs about ten gigabytes.
std::string longTexts() {
    std::vector<std::string> a, b, want;
    auto grant = [](const std::string& id, const std::string& mode) {
        return std::vector<std::string>{"  - hostPath: /h/" + id, "    mountPath: /m/" + id,
                                        "    mode: " + mode, "    log: full", "    # end"};
    };
    for (int i = 0; i < 10'000; ++i) {
        const auto old = grant(std::to_string(i), "ro");
        a.insert(a.end(), old.begin(), old.end());
        if (i % 300 == 7) {
            for (const auto& line : grant("new" + std::to_string(i), "rw")) {
                b.push_back(line);
                want.push_back("  + " + line);
            }
        }
        if (i % 250 == 3) {
            for (const auto& line : old) want.push_back("  - " + line);
            continue;
        }
        for (const auto& line : old) {
            if (i % 100 == 5 && line == "    mode: ro") {
                b.push_back("    mode: rw");
                want.push_back("  - " + line);
                want.push_back("  + " + b.back());
            } else {
                b.push_back(line);
                want.push_back("    " + line);
            }
        }
    }
    if (diffLines(joined(a), joined(b)) != want)
        return "the 50,000-line diff is not the expected one";
    return "ok";
}

TEST(DiffLines, LongTextsInBoundedMemoryWithTheTablesOutput) {
    const std::string report = testing::inChild(
        [] {
            const rlimit memory{1u << 30, 1u << 30};
            ::setrlimit(RLIMIT_AS, &memory);
            const std::string table = sameAsTheTable();
            return table != "ok" ? table : longTexts();
        },
        120);
    EXPECT_EQ(report, "ok");
}

}  // namespace
}  // namespace boxwarden::cli
