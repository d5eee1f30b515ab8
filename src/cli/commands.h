// The command table and the handlers it dispatches to. A handler gets the
// arguments after the command word; those that run long also get the
// interrupt context.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace boxwarden::cli {

using Args = std::span<const std::string>;

struct Command {
    std::string_view word;
    std::function<Result<void>(const Context&, Args)> handler;
};

// Every command word the program knows, compared exactly and case-sensitively.
const std::vector<Command>& commandTable();

// The usage text, with the version in its first line.
std::string usageText();

// The process entry: dispatches argv and returns the exit status.
int runMain(int argc, char** argv);

}  // namespace boxwarden::cli
