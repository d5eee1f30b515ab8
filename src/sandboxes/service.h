// The sandbox service: the one road from the commands to the store and the
// engine. It checks a definition and its secret values before anything is
// stored, names the sandbox in the store's and the parser's failures, and
// refuses a second operation on a sandbox while one is in progress.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "store/store.h"

namespace boxwarden::sandboxes {

// "another operation on this sandbox is still in progress; try again when it
// has finished"; the busy error of an operation wraps it.
extern const Error ErrBusy;

// What starts and stops sandboxes (the engine).
class Runner {
  public:
    virtual ~Runner() = default;
    // Brings the sandbox up and, unless detached, stays attached to the agent
    // until it ends.
    virtual Result<void> Up(const Context& ctx, const config::Sandbox& sb, bool detach) = 0;
    virtual Result<void> Down(const Context& ctx, const std::string& name) = 0;
    // "running" or "stopped".
    virtual Result<std::string> Status(const Context& ctx, const std::string& name) = 0;
};

struct SaveRequest {
    config::Sandbox Sandbox;
    bool Create = false;  // fail when a sandbox of that name is stored
    std::map<std::string, std::string> SetSecrets = {};
    std::vector<std::string> ClearSecrets = {};
};

struct SecretState {
    std::string Name;
    bool Set = false;

    bool operator==(const SecretState&) const = default;
};

class Service {
  public:
    // Neither the store nor the engine is owned; the engine may be null when
    // the caller only saves and reads.
    Service(store::Store& store, Runner* engine) : Store(store), Engine(engine) {}

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    Result<void> Save(const SaveRequest& request);

    // The stored definition, parsed and validated. `row`, when given, gets the
    // stored row whenever there is one, also when its text no longer parses.
    Result<config::Sandbox> Load(std::string_view name, store::SandboxRow* row = nullptr);

    Result<void> Start(const Context& ctx, std::string_view name, bool detach);
    Result<void> Stop(const Context& ctx, std::string_view name);

    // One entry per declared secret, in the order of the definition.
    Result<std::vector<SecretState>> Secrets(std::string_view name);
    Result<void> SetSecret(std::string_view name, std::string_view secret, std::string_view value);

    store::Store& Store;
    Runner* Engine;

  private:
    // Releases a sandbox's busy mark when it goes out of scope.
    class Unlock {
      public:
        Unlock(Service* service, std::string name) : service_(service), name_(std::move(name)) {}
        Unlock(Unlock&& other) noexcept
            : service_(std::exchange(other.service_, nullptr)), name_(std::move(other.name_)) {}
        Unlock& operator=(Unlock&&) = delete;
        ~Unlock();

      private:
        Service* service_;
        std::string name_;
    };

    // Marks the sandbox busy, or fails with "sandbox %q: " + ErrBusy when it
    // already is. The mark lives until the returned guard is destroyed.
    Result<Unlock> lock(std::string_view name);

    std::mutex mu_;  // guards busy_ only; never held while the store or engine works
    std::set<std::string, std::less<>> busy_;
};

// A service on `store` with `engine` (which may be null) and nothing busy.
inline Service New(store::Store& store, Runner* engine) {
    return Service(store, engine);
}

}  // namespace boxwarden::sandboxes
