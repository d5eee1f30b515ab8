// Whole writes to the standard streams, flushed at once so that results on
// standard output and notes on standard error keep their order, whatever
// else the process prints.
#pragma once

#include <string_view>

namespace boxwarden {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

}  // namespace boxwarden
