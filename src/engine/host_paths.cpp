/*
 * Answers where this process runs from on Linux: the /proc/self/exe link gives the executable, its
 * last component is cut to get the folder, getcwd gives the working directory, and joinPath hands
 * its joined text to cleanPath.
 */
#include "engine/host_paths.h"

#include <unistd.h>

#include <climits>

#include "base/path.h"

namespace boxwarden::engine {

std::optional<std::string> executablePath() {
    char buf[PATH_MAX];
    // readlink writes no terminating NUL, so the returned length n, not a terminator, bounds the
    // string.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    std::string path(buf, static_cast<std::size_t>(n));
    // A replaced executable still runs, under "PATH (deleted)"; its path is real.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

std::optional<std::string> executableDir() {
    const std::optional<std::string> exe = executablePath();
    if (!exe) return std::nullopt;
    const std::string& path = *exe;
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    // A program directly in the root, "/prog", gives "/" rather than an empty folder.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string workingDir() {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return ".";
    return buf;
}

std::string joinPath(std::string_view a, std::string_view b) {
    std::string joined(a);
    joined += '/';
    joined += b;
    return cleanPath(joined);
}

}  // namespace boxwarden::engine
