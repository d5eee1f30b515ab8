// Images of the agent family and their build folders: which folder builds
// which image, where that folder is, and the source hash that tells whether
// the image still matches it. (The operations that reach Docker are the
// engine's: Engine::ensureImage and the rest, in engine.h.)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "audit/collector.h"
#include "base/error.h"

namespace boxwarden::engine {

inline constexpr std::string_view kAgentRepository = "boxwarden";

// The label that carries an image's source hash.
inline constexpr std::string_view kSourceLabel = "boxwarden.source";

// The build folder below "build" and the base image of an agent-family image.
struct BuildSource {
    std::string folder;  // "agent-base", "agents/ID"; empty: an ordinary image
    std::string base;    // the base image's reference; empty: none
};

// "R/agent-base:latest" → ("agent-base", none); "R/agent-ID:latest" with ID
// matching ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$ → ("agents/ID",
// "R/agent-base:latest"); anything else is ordinary. R is `repository`.
BuildSource buildSource(std::string_view reference, std::string_view repository = kAgentRepository);

// The first of build/FOLDER, ../build/FOLDER, and, beside the running
// executable, EXE_DIR/build/FOLDER and EXE_DIR/../build/FOLDER that holds a
// "Dockerfile" that is not a folder; cleaned, relative when found relative.
// Empty when none does.
std::string findBuildDir(std::string_view folder);

// The SHA-256 (64 lower-case hexadecimal digits) of `baseHash` and a line
// feed, then, for every file below `folder` in lexical order of the names in
// each folder (links followed to their content), "PATH\nLENGTH\n" and the
// content, with CR LF read as LF. A link to a folder, an unreadable file or
// folder, or something that is not a file (a pipe) ends it with an error.
Result<std::string> sourceHash(const std::string& folder, std::string_view baseHash);

// The last `n` lines of `text` without the white space around it, each after
// a line feed ("\nA\nB"), so that they sit below an error message; "" when
// nothing is left.
std::string lastLines(std::string_view text, std::size_t n);

// Reads a pull's progress stream to its end. The daemon reports a pull that
// failed after it began as a message in the stream ({"error": ...}); that
// message is the error.
Result<void> readPullProgress(audit::Reader& progress);

}  // namespace boxwarden::engine
