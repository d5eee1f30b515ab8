// Whole files for tests: a fixture written in one call, an output read back.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace boxwarden::testing {

// The whole content of `path`; "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::filesystem::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

}  // namespace boxwarden::testing
