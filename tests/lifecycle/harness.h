// Sandboxes run end to end: the real program against the real Docker engine,
// with images built FROM scratch with the host's static busybox, a private
// data directory per test, and an HTTP upstream on the host that the agent
// reaches through the proxy. Every Docker object carries a name unique to
// the test process, and is removed when the test ends.
#pragma once

// Tests name only the parts of a definition that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/docker_fixture.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace boxwarden::testing {

using engine::testing::sh;
using engine::testing::Shell;
using engine::testing::shellQuote;

// `docker inspect` of an object, or null when it does not exist.
nlohmann::json inspect(const std::string& kind, const std::string& name);

// The agent image: busybox and its applets, built once per test process
// and removed when the tests end. The proxy's image "alpine:3.22" is built
// the same way when the daemon has none (and then left for others to use).
const std::string& agentImage();
void ensureProxyImage(const std::string& dockerHost = {});
void buildBusyboxImage(const std::string& tag, const std::string& dockerHost = {});

// An HTTP server on every host address that answers each request with
// "200 OK" and its path, and counts the requests it served.
class Upstream {
  public:
    Upstream();
    ~Upstream();
    int port() const { return port_; }
    int served() const { return served_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> served_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The host's address on Docker's default bridge, where the proxy reaches
// the host.
std::string bridgeGateway();

// The ids of the processes whose command line is `_collect --sandbox NAME`.
std::vector<int> collectorsOf(const std::string& name);

// Runs `argv` (a full path first) with exactly `env` on a new pseudo-terminal:
// what the terminal showed until its last holder closed it (or `limit`
// passed, when the program is killed) in `out`, and its status.
ProcessResult runOnTerminal(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env,
                            std::chrono::seconds limit = std::chrono::seconds(120));

// The run id in `run`'s "is up" line; empty when there is none.
std::string runIDOf(const std::string& output);

class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The environment of every run: nothing of the caller's but Docker's
    // address and the search path.
    std::vector<std::string> environment() const;

    // Runs bin/boxwarden with `args`.
    ProcessResult run(const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnv = {});

    // A definition of sandbox `name` (this test's own by default) whose agent
    // runs `script` with busybox's sh in /work, the project folder granted
    // there with `log`, and the upstream's port allowed; written to a file
    // whose path is returned.
    struct Definition {
        std::string script = "sleep 600";
        std::string log = "full";
        std::string image;  // empty: the agent image
        std::vector<std::string> secrets;
        std::string extra;  // more lines below spec:
    };
    std::string writeDefinition(const Definition& d);

    // Docker's objects of the sandbox.
    std::string agent() const { return "boxwarden-" + name; }
    std::string proxy() const { return "boxwarden-proxy-" + name; }
    std::string network() const { return "boxwarden-net-" + name; }
    // Names of the containers and networks labelled with this sandbox.
    std::vector<std::string> labelled(const std::string& kind) const;

    std::string path(const std::string& rel) const { return root.path() + "/" + rel; }

    TempDir root;
    std::string name;        // the sandbox's name
    std::string dataDir;     // BOXWARDEN_DATA_DIR
    std::string project;     // the granted host folder
    std::string dockerHost;  // DOCKER_HOST of the runs; empty: the default
    std::string searchPath;  // PATH of the runs
    Upstream upstream;
    std::string upstreamAddress;  // "GATEWAY:PORT", allowed by every definition
};

}  // namespace boxwarden::testing
