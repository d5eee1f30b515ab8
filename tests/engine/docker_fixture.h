// The real Docker engine as the engine tests meet it: a tiny image built
// FROM scratch with the host's static busybox, containers made from it with
// the docker program, and everything removed again at the end.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace boxwarden::engine {
class Client;
struct ClientConfig;
class Engine;
}  // namespace boxwarden::engine

namespace boxwarden::engine::testing {

using boxwarden::testing::TempDir;

struct Shell {
    int status = -1;     // the exit status, -1 when the command did not end normally
    std::string output;  // standard output and standard error together
};

// Runs `command` with /bin/sh.
Shell sh(const std::string& command);

// A word safe to put in a shell command line.
std::string shellQuote(std::string_view s);

// A prefix unique to this test process, so that concurrent runs against the
// shared daemon never touch each other's objects.
std::string uniqueName(std::string_view what);

// Removes the image `tag` when the test program ends, after every test has run.
void removeImageAtExit(const std::string& tag);

// The test image (built on first use, removed when the test program ends).
// Its default command sleeps for ten minutes.
const std::string& testImage();

// A client for `config`; throws when it cannot be made.
std::unique_ptr<Client> mustClient(const ClientConfig& config);

// A client for the daemon of this process's environment.
std::unique_ptr<Client> localClient();

// The daemon's unix socket as DOCKER_HOST names it for this process.
std::string daemonSocket();

// A container made with `docker <verb> ...`, removed (forced) when it goes.
class TestContainer {
  public:
    // `how` is "create", "run -d", ...; `command` follows the image.
    TestContainer(std::string name, std::string_view how, std::string_view command = "",
                  std::string_view options = "");
    ~TestContainer();
    TestContainer(const TestContainer&) = delete;
    TestContainer& operator=(const TestContainer&) = delete;

    const std::string& name() const { return name_; }
    const std::string& id() const { return id_; }

  private:
    std::string name_;
    std::string id_;
};

// An engine on the local daemon whose messages are kept for the test.
class CapturingEngine {
  public:
    CapturingEngine();
    ~CapturingEngine();
    CapturingEngine(const CapturingEngine&) = delete;
    CapturingEngine& operator=(const CapturingEngine&) = delete;
    Engine* operator->() { return engine_.get(); }
    Engine& operator*() { return *engine_; }

    // What was printed since the last call.
    std::string printed();

  private:
    std::unique_ptr<Engine> engine_;
    std::FILE* out_ = nullptr;
    char* buf_ = nullptr;
    std::size_t size_ = 0;
};

// Makes "alpine:3.22" present with busybox's applets on its search path
// ("cp", "sh", ...). No registry is reachable, so an image without them, or
// none, is replaced by one built FROM scratch; the tag stays for others.
void ensureAlpineStandIn();

// Sets an environment variable for one test and restores it afterwards;
// nothing unsets it for the test.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace boxwarden::engine::testing
