// The command table and the handlers it dispatches to. A handler gets the
// arguments after the command word; those that run long also get the
// interrupt context.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace boxwarden::cli {

using Args = std::span<const std::string>;

using ContextHandler = Result<void> (*)(const Context&, Args);
using PlainHandler = Result<void> (*)(Args);

// A command word and its handler. Handlers that take the interrupt context
// are stopped by an interrupt; the others are not disturbed by it.
struct Command {
    Command(std::string_view word, ContextHandler handler) : word(word), withContext(handler) {}
    Command(std::string_view word, PlainHandler handler) : word(word), plain(handler) {}

    std::string_view word;
    ContextHandler withContext = nullptr;
    PlainHandler plain = nullptr;
};

// Marks a table entry whose handler takes no context: {"export", withoutContext<&cmdExport>}
// reads as what it is, though {"export", cmdExport} is the same entry.
template <PlainHandler Handler>
inline constexpr PlainHandler withoutContext = Handler;

// Every command word the program knows, compared exactly and case-sensitively.
const std::vector<Command>& commandTable();

// The usage text, with the version in its first line.
std::string usageText();

// The process entry: dispatches argv and returns the exit status.
int runMain(int argc, char** argv);

}  // namespace boxwarden::cli
