// The line diff of plan and apply next to the walk over the whole table of
// common-subsequence lengths it replaced (same output, (n+1) x (m+1) cells):
// a typical definition with one change, and longer ones with edits spread
// through them or with nothing in common but a few repeated lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cli/line_diff.h"

namespace {

std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// The former implementation, kept here as the peer.
std::vector<std::string> tableWalk(std::string_view oldText, std::string_view newText) {
    const auto a = split(oldText), b = split(newText);
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::uint32_t> table((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& {
        return table[i * (m + 1) + j];
    };
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
        }
    }
    std::vector<std::string> out;
    std::size_t i = 0, j = 0;
    while (i < n && j < m) {
        if (a[i] == b[j]) {
            out.push_back("    " + std::string(a[i++])), ++j;
        } else if (at(i + 1, j) < at(i, j + 1)) {
            out.push_back("  + " + std::string(b[j++]));
        } else {
            out.push_back("  - " + std::string(a[i++]));
        }
    }
    for (; i < n; ++i) out.push_back("  - " + std::string(a[i]));
    for (; j < m; ++j) out.push_back("  + " + std::string(b[j]));
    return out;
}

// `grants` definition-like grants of five lines; every `every`-th one has
// its mode changed in the second text (0: none).
std::pair<std::string, std::string> grants(int count, int every) {
    std::string a, b;
    for (int i = 0; i < count; ++i) {
        const std::string head = "  - hostPath: /h/" + std::to_string(i) + "\n    mountPath: /m/" +
                                 std::to_string(i) + "\n";
        a += head + "    mode: ro\n    log: full\n    # end\n";
        b += head + (every > 0 && i % every == 0 ? "    mode: rw\n" : "    mode: ro\n") +
             "    log: full\n    # end\n";
    }
    return {a, b};
}

// Two texts of `lines` lines drawn from a handful of distinct lines.
std::pair<std::string, std::string> shuffled(int lines) {
    std::mt19937 rng(7);
    const char* kinds[] = {"    log: full\n", "    mode: ro\n", "    # end\n", "  - x\n"};
    std::string a, b;
    for (int i = 0; i < lines; ++i) {
        a += kinds[rng() % 4];
        b += kinds[rng() % 4];
    }
    return {a, b};
}

using Texts = std::pair<std::string, std::string>;
using Diff = std::vector<std::string> (*)(std::string_view, std::string_view);

void diff(benchmark::State& state, Diff diff, const Texts* texts) {
    for (auto _ : state) benchmark::DoNotOptimize(diff(texts->first, texts->second));
}

const Texts kTypical = grants(8, 8), k1000 = grants(200, 20), k5000 = grants(1000, 20),
            kShuffled = shuffled(2000);
const Diff kLinear = boxwarden::cli::diffLines;

BENCHMARK_CAPTURE(diff, typical_linear, kLinear, &kTypical);
BENCHMARK_CAPTURE(diff, typical_table, tableWalk, &kTypical);
BENCHMARK_CAPTURE(diff, lines1000_linear, kLinear, &k1000);
BENCHMARK_CAPTURE(diff, lines1000_table, tableWalk, &k1000);
BENCHMARK_CAPTURE(diff, lines5000_linear, kLinear, &k5000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(diff, lines5000_table, tableWalk, &k5000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(diff, shuffled2000_linear, kLinear, &kShuffled)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(diff, shuffled2000_table, tableWalk, &kShuffled)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
