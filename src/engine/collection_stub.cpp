// STUB-COLLECTION: stands in for the collection work until it lands.
#include <fcntl.h>
#include <unistd.h>

#include "base/files.h"
#include "engine/collection.h"
#include "engine/engine.h"

namespace boxwarden::engine {
// Reports success at once with the result of no work, so callers can always treat starting the
// collector as having succeeded.
Result<void> spawnCollector(const std::string&, const std::string&) {
    return {};
}
Result<void> Engine::Drain(const Context&, const std::string&) {
    // A missing audit store is the only failure here.
    if (!Audit) return fail("engine: no audit store configured");
    return {};
}
// Creates the fsevents folder, then creates or empties the sandbox's event file with mode 0600 and
// closes it again. For example, dataDir "/d" and name "box" give "/d/fsevents/box.jsonl".
Result<std::string> Engine::resetEventFile(const std::string& name) {
    TRY(makeDirs(dataDir + "/fsevents"));
    std::string path = dataDir + "/fsevents/" + name + ".jsonl";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sysError("open " + path, errno));
    ::close(fd);
    return path;
}
}  // namespace boxwarden::engine
