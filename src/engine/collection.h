// The engine's side of audit collection: the proxy's log read through
// Docker, and the collector process started detached. Collect, Drain and
// resetEventFile are methods of Engine (engine.h).
#pragma once

#include <string>

#include "audit/collector.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/stream.h"

namespace boxwarden::engine {

// "engine: no audit store configured": Drain (or bringing a sandbox up)
// without Engine::Audit.
extern const Error ErrNoAuditStore;

// Consumes the standard output of a container's multiplexed log with
// `collector`, numbering the proxy's events by lifetime. A thread of its own
// splits the stream into a pipe, so reading from Docker goes on while events
// are stored; standard error is dropped, an incomplete last frame too. A
// daemon's error frame ends it with "error from daemon in stream: ...", an
// unknown stream byte with "Unrecognized input header: N". `log` is closed
// before returning.
Result<void> consumeContainerLog(const Context& ctx, Stream& log, audit::Collector& collector);

// Starts "EXECUTABLE _collect --sandbox NAME" as the leader of a new session
// with standard input from the null device and standard output and error
// appended to the collector's log file (emptied first once it has grown past
// 1 MiB), and does not wait for it. The executable is the running program's
// own unless given. Failure to start: "spawn collector: ...".
Result<void> spawnCollector(const std::string& name, const std::string& executable = {});

}  // namespace boxwarden::engine
