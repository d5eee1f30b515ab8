// How the engine starts other programs (the docker program, the collector
// process): with every signal unblocked and the usual ones at their default
// action, whatever this process ignores, catches or blocks (an absorbed
// interrupt, an ignored SIGPIPE, the mask of a signal-serving thread).
#pragma once

#include <spawn.h>

namespace boxwarden::engine {

class SpawnAttributes {
  public:
    // `flags` are added to the signal settings (POSIX_SPAWN_SETSID, say).
    explicit SpawnAttributes(short flags = 0);
    ~SpawnAttributes();
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

}  // namespace boxwarden::engine
