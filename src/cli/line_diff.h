// The line diff that apply and plan show: every line of both texts, prefixed
// with "    " (kept), "  - " (removed) or "  + " (added), with no hunks or
// headers, so a reader sees the whole definition and what moves in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace boxwarden::cli {

// The diff from `oldText` to `newText` by longest common subsequence. On a
// tie the removal comes first, so a changed line shows as "-" then "+".
std::vector<std::string> diffLines(std::string_view oldText, std::string_view newText);

// Writes diffLines to standard output, one line each.
void printDiff(std::string_view oldText, std::string_view newText);

}  // namespace boxwarden::cli
