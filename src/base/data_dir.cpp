/*
 * Finds the data directory from the environment, treating a variable that is unset the same as one
 * that is empty.
 */
#include "base/data_dir.h"

#include <cstdlib>

namespace boxwarden {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

}  // namespace

std::string DataDir() {
    if (std::string dir = env("BOXWARDEN_DATA_DIR"); !dir.empty()) return dir;
    if (std::string home = env("HOME"); !home.empty()) return home + "/.boxwarden";
    return ".boxwarden";
}

}  // namespace boxwarden
