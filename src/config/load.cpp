/*
 * Reads definitions, decodes them strictly and then validates them. Also checks on this machine
 * that the host path of each filesystem grant exists and is a folder.
 */
#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"
#include "config/config.h"
#include "config/decode.h"

namespace boxwarden::config {

Result<Sandbox> Parse(std::string_view data) {
    Sandbox s = TRY(decode(data));
    TRY(s.Validate());
    return s;
}

Result<Sandbox> Load(const std::string& path) {
    const std::string data = TRY(readFile(path));
    auto parsed = Parse(data);
    // Parse errors are prefixed with the file's path; a read failure is returned as readFile gives
    // it.
    if (!parsed) return fail("{}: {}", path, parsed.error());
    return parsed;
}

Result<void> CheckFolder(const std::string& path) {
    if (!path.starts_with('/')) return fail(Error("want a full path, e.g. C:/Projects/MyProject"));
    struct stat st {};
    // stat follows symbolic links, so a link to a folder passes.
    if (::stat(path.c_str(), &st) != 0) {
        return fail(Error("the folder does not exist or cannot be read on this machine"));
    }
    if (!S_ISDIR(st.st_mode)) return fail(Error("not a folder"));
    return {};
}

Result<void> Sandbox::CheckHost() const {
    const auto& grants = Spec.Filesystem.Grants;
    // Stops at the first grant that fails, naming its index and its host path.
    for (std::size_t i = 0; i < grants.size(); ++i) {
        if (auto ok = CheckFolder(grants[i].HostPath); !ok) {
            return fail("filesystem.grants[{}].hostPath {}: {}", i, quote(grants[i].HostPath),
                        ok.error());
        }
    }
    return {};
}

}  // namespace boxwarden::config
