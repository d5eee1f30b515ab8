#include "cli/line_diff.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace boxwarden::cli
