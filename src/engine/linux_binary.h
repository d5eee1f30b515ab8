// The program's own Linux build, which both containers run: found beside the
// program (or named by BOXWARDEN_LINUX_BIN) and staged once per content in
// the data directory, from where it is bind-mounted into the containers.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace boxwarden::engine {

// The first of $BOXWARDEN_LINUX_BIN, EXE_DIR/boxwarden-linux,
// EXE_DIR/bin/boxwarden-linux, EXE_DIR/../bin/boxwarden-linux and
// ./bin/boxwarden-linux that exists and is not a folder, as an absolute
// path. None: "linux build of boxwarden not found (looked at ...); build it:
// <the command that builds bin/boxwarden-linux>".
Result<std::string> findLinuxBinarySource();

// Where findLinuxBinarySource looks: this process's places, or a test's.
struct LinuxBinaryPlaces {
    std::optional<std::string> fromEnv;  // BOXWARDEN_LINUX_BIN when set and not empty
    std::optional<std::string> exeDir;   // the running executable's folder, when known
    std::string workingDir;
};
Result<std::string> findLinuxBinarySource(const LinuxBinaryPlaces& places);

// The staged copy DATA_DIR/bin/boxwarden-linux-HEX12 (HEX12 the first six
// bytes of the content's SHA-256), made 0755 through a ".tmp" file when
// missing and never rewritten once it exists.
Result<std::string> linuxBinary(const std::string& dataDir);

}  // namespace boxwarden::engine
