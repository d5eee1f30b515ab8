// Shared by the packaging tests: paths in the source tree, programs run to their end.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace boxwarden::testing {

namespace fs = std::filesystem;

inline std::string sourcePath(const std::string& relative) {
    return std::string(BOXWARDEN_SOURCE_DIR) + "/" + relative;
}

// A shell script run with bash, with extra environment entries.
inline ProcessResult runBash(const std::string& script, const std::vector<std::string>& env = {}) {
    return runProcess({"/bin/bash", "-c", script}, "", env);
}

}  // namespace boxwarden::testing
