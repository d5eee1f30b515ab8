#include "cli/proxy_cmd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "cli/flags.h"
#include "proxy/server.h"

namespace boxwarden::cli {

namespace {

// Each tunnel holds two connections; a proxy should not fall over at the
// usual soft limit of 1,024 descriptors.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A standard stream that was closed at start keeps its number taken by a
// descriptor that fails every write, so that no connection can land on it and
// receive audit lines; the writes report their failure as diagnostics.
void holdStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

}  // namespace

Result<void> cmdProxy(Args args) {
    holdStandardStreams();
    std::string listen;
    std::string sandbox;
    std::string run;
    StringList allow;
    FlagSet flags("proxy");
    flags.stringVar(&listen, "listen", ":3128", "listen address");
    flags.stringVar(&sandbox, "sandbox", "", "sandbox name (for the audit records)");
    flags.stringVar(&run, "run", "", "run id (for the audit records)");
    flags.listVar(&allow, "allow", "allowed destination host:port (repeatable)");
    flags.parseOrExit(args);  // positional arguments are ignored
    if (sandbox.empty() || run.empty()) return fail("proxy: --sandbox and --run are required");

    auto server = TRY(proxy::Server::New(sandbox, run, allow.values));
    raiseDescriptorLimit();
    return server->ListenAndServe(listen);
}

}  // namespace boxwarden::cli
