#include "base/text.h"

#include <gtest/gtest.h>

namespace {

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

}  // namespace
