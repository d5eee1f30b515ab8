// The docker command-line program, for the two jobs the Engine API is not
// used for: building an image from a folder, and attaching the user's
// terminal to the agent's container. It runs with this process's environment
// and working directory, and is ended (killed) when the caller's context ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace boxwarden::engine {

// A program that ran and ended with a failure status or by a signal: its
// error ("exit status 3", "signal: killed") wraps this one.
extern const Error ErrExitStatus;

// The docker program's path when it is on the search path ($PATH).
std::optional<std::string> findDockerProgram();

// What the program's standard streams are.
enum class ProgramStreams {
    inherit,  // this process's input, output and error
    // This process's input and output; its error, line by line, with every
    // password option masked (maskPasswords) before it reaches ours.
    inheritMaskingErrors,
    passOutput,     // input from /dev/null; output and error this process's own
    collectOutput,  // input from /dev/null; output and error collected together
};

// Runs docker with `args` and waits for it. With collectOutput, `output`
// receives what it wrote (its last megabyte when it wrote more). Errors:
// `exec: "docker": executable file not found in $PATH`, a failure to start
// it, an error wrapping ErrExitStatus, or the context's error when the
// context ended it.
Result<void> runDocker(const Context& ctx, const std::vector<std::string>& args,
                       ProgramStreams streams, std::string* output = nullptr);

// `docker start -ai NAME` on this process's streams: the agent's container
// starts with the user's terminal attached and the call returns when it has
// ended. The terminal's settings are put back afterwards, so a docker
// program that was killed cannot leave it in raw mode. The daemon's message
// when a drive cannot be mounted repeats the drive's options: docker's own
// error stream (the agent's output comes on its terminal) is masked.
Result<void> attachAgent(const Context& ctx, const std::string& container);

}  // namespace boxwarden::engine
