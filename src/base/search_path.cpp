/*
 * Searches each folder of $PATH in order for a regular file the process may execute, and returns
 * the first match.
 */
#include "base/search_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace boxwarden {

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> lookPath(std::string_view program) {
    const char* path = std::getenv("PATH");
    // An unset PATH becomes a single empty element, so only the working directory is searched;
    // "/bin::/usr/bin" tries /bin, then ".", then /usr/bin.
    std::string_view dirs = path != nullptr ? path : "";
    for (std::size_t i = 0; i <= dirs.size();) {
        std::size_t j = dirs.find(':', i);
        if (j == std::string_view::npos) j = dirs.size();
        std::string dir(dirs.substr(i, j - i));
        i = j + 1;
        // An empty element is the working directory, as the shell has it.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(program);
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace boxwarden
