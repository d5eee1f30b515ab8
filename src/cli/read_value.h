// How secret set and login set take a value: typed at a terminal with echo
// switched off, or read whole from a pipe or file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace boxwarden::cli {

// When standard input is a terminal: writes `prompt` to standard error, reads
// one line with echo off (the line end is not part of the value) and ends the
// prompt's line on standard error. Otherwise: all of standard input, as it is.
Result<std::string> readValue(std::string_view prompt);

}  // namespace boxwarden::cli
