// What `run` and `stop` work with: the store, the engine wired to it, and
// the service over both.
#pragma once

#include <memory>

#include "base/error.h"
#include "engine/engine.h"
#include "sandboxes/service.h"
#include "store/store.h"

namespace boxwarden::cli {

// The engine as the service drives it.
class EngineRunner final : public sandboxes::Runner {
  public:
    explicit EngineRunner(engine::Engine& engine) : engine_(engine) {}
    Result<void> Up(const Context& ctx, const config::Sandbox& sb, bool detach) override {
        return engine_.Up(ctx, sb, detach);
    }
    Result<void> Down(const Context& ctx, const std::string& name) override {
        return engine_.Down(ctx, name);
    }
    Result<std::string> Status(const Context& ctx, const std::string& name) override {
        return engine_.Status(ctx, name);
    }

  private:
    engine::Engine& engine_;
};

// The three objects together; the engine is closed before the store.
struct Opened {
    std::unique_ptr<store::Store> store;
    std::unique_ptr<engine::Engine> engine;
    std::unique_ptr<EngineRunner> runner;
    std::unique_ptr<sandboxes::Service> service;

    Opened() = default;
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    ~Opened();
};

// Opens the store (openStore) and the engine (engine::New), and gives the
// engine its hooks into the store: secret values, network drive logins, and
// the store as the sink of drained audit events. A failure to make the
// engine closes the store.
Result<std::unique_ptr<Opened>> openAll();

}  // namespace boxwarden::cli
