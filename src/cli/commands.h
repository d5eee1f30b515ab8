// The command table: every command word, its handler, and the lines that
// advertise it in the usage text, kept side by side so that neither can drift
// from the other. A handler gets the arguments after the command word; those
// that run long also get the interrupt context.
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

// What a command word runs. Handlers that take the interrupt context are
// stopped by an interrupt; the others are not disturbed by it. A command that
// is advertised but has no handler yet is not dispatched.
struct Handler {
    Handler(ContextHandler h) : withContext(h) {}
    Handler(PlainHandler h) : plain(h) {}
    Handler(std::nullptr_t) {}

    explicit operator bool() const { return withContext || plain; }

    ContextHandler withContext = nullptr;
    PlainHandler plain = nullptr;
};

// One line of the usage text: "  boxwarden " and the synopsis, then the
// description from column 42, continued on lines of its own.
struct Usage {
    std::string_view synopsis;
    std::vector<std::string_view> description{};
};

enum class Section {
    None,      // not advertised (help words)
    User,      // the user's commands
    Internal,  // run by the engine inside the sandbox containers
};

struct Command {
    std::string_view word;
    Handler handler;
    Section section = Section::None;
    std::vector<Usage> usage{};
};

// Every command word the program knows, compared exactly and case-sensitively,
// in the order of the usage text.
const std::vector<Command>& commandTable();

// The usage text, with the version in its first line.
std::string usageText();

// An error that ends the process with `status` and prints nothing more: what
// had to be said has been said (an option list, an agent's own output).
Error exitWith(int status);

// The process entry: dispatches argv and returns the exit status.
int runMain(int argc, char** argv);

}  // namespace boxwarden::cli
