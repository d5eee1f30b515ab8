#include "engine/linux_binary.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "engine/host_paths.h"

namespace boxwarden::engine {

namespace {

constexpr std::string_view kLinuxBinaryName = "boxwarden-linux";

// The build that writes bin/boxwarden-linux (the static x86-64 executable),
// run in the source folder.
constexpr std::string_view kBuildCommand =
    "cmake -S . -B out -G Ninja && cmake --build out --target boxwarden";

bool existsNotFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Writes `content` to path + ".tmp" (0755) and renames it to `path`. Two
// processes staging the same build at once take turns through a lock on the
// ".tmp" file, so neither renames a file that the other is still writing;
// the second finds the staged file there and leaves it.
Result<void> stage(const std::string& path, std::string_view content) {
    const std::string tmp = path + ".tmp";
    FileDescriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755));
    if (!fd) return fail(sysError("open " + tmp, errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(sysError("lock " + tmp, errno));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return {};  // staged meanwhile
    if (::ftruncate(fd.get(), 0) != 0) return fail(sysError("truncate " + tmp, errno));
    if (::fchmod(fd.get(), 0755) != 0) return fail(sysError("chmod " + tmp, errno));
    if (const int err = writeAll(fd.get(), content); err != 0) {
        return fail(sysError("write " + tmp, err));
    }
    // The staged name is trusted for good once it exists: its bytes reach
    // the disk before it does.
    if (::fsync(fd.get()) != 0) return fail(sysError("write " + tmp, errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysError("rename " + tmp, errno));
    return {};
}

}  // namespace

Result<std::string> findLinuxBinarySource() {
    LinuxBinaryPlaces places{
        .fromEnv = std::nullopt, .exeDir = executableDir(), .workingDir = workingDir()};
    if (const char* env = std::getenv("BOXWARDEN_LINUX_BIN"); env != nullptr && *env != '\0') {
        places.fromEnv = env;
    }
    return findLinuxBinarySource(places);
}

Result<std::string> findLinuxBinarySource(const LinuxBinaryPlaces& places) {
    const std::string& cwd = places.workingDir;
    std::vector<std::string> candidates;
    if (places.fromEnv) {
        const std::string& env = *places.fromEnv;
        candidates.push_back(env.starts_with('/') ? joinPath(env, ".") : joinPath(cwd, env));
    }
    if (const auto& exe = places.exeDir) {
        candidates.push_back(joinPath(*exe, kLinuxBinaryName));
        candidates.push_back(joinPath(*exe, "bin/" + std::string(kLinuxBinaryName)));
        candidates.push_back(joinPath(*exe, "../bin/" + std::string(kLinuxBinaryName)));
    }
    candidates.push_back(joinPath(cwd, "bin/" + std::string(kLinuxBinaryName)));
    for (const std::string& path : candidates) {
        if (existsNotFolder(path)) return path;
    }
    return fail("linux build of boxwarden not found (looked at {}); build it: {}",
                fmt::join(candidates, ", "), kBuildCommand);
}

Result<std::string> linuxBinary(const std::string& dataDir) {
    const std::string source = TRY(findLinuxBinarySource());
    const std::string content = TRY(readFile(source));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);

    const std::string dir = dataDir + "/bin";
    TRY(makeDirs(dir, 0700));
    const std::string path =
        fmt::format("{}/{}-{:02x}", dir, kLinuxBinaryName, fmt::join(digest, digest + 6, ""));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) TRY(stage(path, content));
    return path;
}

}  // namespace boxwarden::engine
