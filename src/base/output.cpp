/*
 * Writes text to stdout or stderr through stdio and flushes after every call, so no text waits in
 * a buffer.
 */
#include "base/output.h"

#include <cstdio>

namespace boxwarden {

namespace {

void writeTo(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void writeStdout(std::string_view text) {
    writeTo(stdout, text);
}

void writeStderr(std::string_view text) {
    writeTo(stderr, text);
}

}  // namespace boxwarden
