/*
 * Builds posix_spawn attributes so a child starts with an empty signal mask and default handlers
 * for interrupt, terminate, hangup, quit and broken pipe, whatever the parent blocks or ignores,
 * plus the caller's flags.
 */
#include "engine/spawn_attributes.h"

#include <signal.h>

#include <initializer_list>

namespace boxwarden::engine {

SpawnAttributes::SpawnAttributes(short flags) {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags);
}

SpawnAttributes::~SpawnAttributes() {
    posix_spawnattr_destroy(&attr_);
}

}  // namespace boxwarden::engine
