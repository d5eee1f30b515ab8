// Cancellation contexts: a value that tells long-running work to stop (an
// interrupt, a deadline or an explicit cancel) and carries the reason. A
// derived context ends with its parent or by itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace boxwarden {

struct ContextAccess;

// The reasons a context ends on its own.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
  public:
    using Clock = std::chrono::steady_clock;

    // The empty root: never cancelled, no deadline.
    static Context background();

    // Whether the context has ended, and why.
    bool done() const;
    std::optional<Error> err() const;

    // Blocks until the context ends.
    void wait() const;
    // Blocks until the context ends or `timeout` passes; true when it ended.
    bool waitFor(Clock::duration timeout) const;
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
        return waitFor(std::chrono::duration_cast<Clock::duration>(timeout));
    }

    // The deadline, when this context or an ancestor has one.
    std::optional<Clock::time_point> deadline() const;

    // Calls `callback` once when the context ends (at once if it already has).
    // The returned handle unregisters the callback when destroyed; the
    // callback runs on the thread that ends the context and must not block.
    class Registration;
    [[nodiscard]] Registration onDone(std::function<void()> callback) const;

    // A readable file descriptor (an eventfd) that becomes readable when the
    // context ends, for waiting in poll() beside sockets. Owned by the context.
    int fd() const;

    struct State;

  private:
    explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
    friend class CancelFunc;
    friend struct ContextAccess;
    std::shared_ptr<State> state_;
};

class Context::Registration {
  public:
    Registration() = default;
    Registration(Registration&& other) noexcept
        : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void release();

  private:
    friend class Context;
    friend struct ContextAccess;
    std::weak_ptr<Context::State> state_;
    std::uint64_t id_ = 0;
};

// Cancels its context (once; later calls do nothing). Destroying it does not
// cancel: call it on every way out, as with a deferred cancel.
class CancelFunc {
  public:
    CancelFunc() = default;
    void operator()() const;

  private:
    friend struct ContextAccess;
    std::shared_ptr<Context::State> state_;
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Context::Clock::duration timeout);

// A context that keeps the parent's values but is never cancelled: for
// clean-up that must finish after the caller gave up.
Context withoutCancel(const Context& parent);

}  // namespace boxwarden
