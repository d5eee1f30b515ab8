// A byte stream that the daemon sends as it goes: a container's log, a pull's
// progress. It is the audit collector's Reader, so a log can be handed to the
// collector as it is, and it can be ended from another thread.
#pragma once

#include "audit/collector.h"

namespace boxwarden::engine {

class Stream : public audit::Reader {
  public:
    // Ends the stream and its connection: a read that waits returns at once
    // and later reads fail. Safe from any thread, and more than once.
    virtual void close() = 0;
};

}  // namespace boxwarden::engine
