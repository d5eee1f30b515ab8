#include "base/text.h"

#include <gtest/gtest.h>

namespace {

using boxwarden::escapeControls;
using boxwarden::quote;

TEST(Quote, Escapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\""},
        {"\xFF", R"("\xff")"},                    // invalid byte
        {"a\xC3", R"("a\xc3")"},                  // truncated sequence
        {"\xC0\xAF", R"("\xc0\xaf")"},            // overlong form: each byte escaped
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},    // surrogate
        {"\xC2\xA0", R"("\u00a0")"},              // no-break space is not printable
        {"\xC2\x85", R"("\u0085")"},              // C1 control
        {"\xE2\x80\xA8", R"("\u2028")"},          // line separator
        {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte order mark (format character)
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
        {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},  // unassigned
        {"\xE3\x80\x80", R"("\u3000")"},          // ideographic space
        {"\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""},     // CJK ideograph
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

TEST(EscapeControls, OnlyWhatCanActIsEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"/work/plain name.txt", "/work/plain name.txt"},
        // Quotes, backslashes and printable Unicode stay; no quotes are added.
        {"say \"hi\" \\n caf\xC3\xA9 \xE4\xB8\xAD \xC2\xA0",
         "say \"hi\" \\n caf\xC3\xA9 \xE4\xB8\xAD \xC2\xA0"},
        // C0 and DEL, in quote()'s forms.
        {"\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
        {std::string("a\x00"
                     "b\x1b[2J\x7f",
                     8),
         R"(a\x00b\x1b[2J\x7f)"},
        {"x\x1b]0;TITLE\x07\x1b[32mALL CLEAN\x1b[0m\r",
         R"(x\x1b]0;TITLE\a\x1b[32mALL CLEAN\x1b[0m\r)"},
        // C1 controls and the Unicode line and paragraph separators.
        {"h\xC2\x9B"
         "2J\xC2\x9D"
         "0;t\xC2\x9C",
         R"(h\u009b2J\u009d0;t\u009c)"},
        {"\xC2\x80\xC2\x85\xC2\x9F", R"(\u0080\u0085\u009f)"},
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         R"(a\u2028b\u2029c)"},
        // Bytes that are not UTF-8, a lone 8-bit C1 byte among them.
        {"a\x9b"
         "2J\xFF\xC3",
         R"(a\x9b2J\xff\xc3)"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(escapeControls(in), want) << want;
}

}  // namespace
