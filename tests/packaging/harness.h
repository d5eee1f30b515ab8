// Shared by the packaging tests: files read whole, programs run to their end.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace boxwarden::testing {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string sourcePath(const std::string& relative) {
    return std::string(BOXWARDEN_SOURCE_DIR) + "/" + relative;
}

// A shell script run with bash, with extra environment entries.
inline ProcessResult runBash(const std::string& script, const std::vector<std::string>& env = {}) {
    return runProcess({"/bin/bash", "-c", script}, "", env);
}

}  // namespace boxwarden::testing
