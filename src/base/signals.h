// Signals turned into ordinary work: a caught signal's handler only writes a
// byte to a pipe, and a thread of the program's own reads it and does what the
// signal means (cancel a context, pass the signal on to a child), where any
// function may be called.
#pragma once

#include <csignal>
#include <functional>

#include "base/error.h"

namespace boxwarden {

// Catches `signo` from now on into a queue with room for one pending arrival:
// a signal that arrives while one already waits is merged into it.
Result<void> catchSignal(int signo);

// Starts the thread that calls `action` for every arrival of a signal caught
// with catchSignal, including one that arrived before this call. It runs
// until the process ends.
void serveSignal(int signo, std::function<void()> action);

// Sets `signo` to be ignored (a started program inherits that) or back to
// its default action.
void ignoreSignal(int signo);
void defaultSignal(int signo);

}  // namespace boxwarden
