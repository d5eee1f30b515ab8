/*
 * Contexts are shared State objects guarded by their own mutex. Ending one records the first
 * reason, wakes waiters through the condition variable and the eventfd, then runs the callbacks it
 * took out of the map. derive builds a child that starts from the parent's deadline, keeps the
 * earlier one if it is given another, and subscribes to the parent's end through a weak pointer. A
 * single process-wide timer thread cancels each child when its deadline comes. ContextAccess is
 * the one friend that reaches the private parts of Context, CancelFunc and Registration.
 */
#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace boxwarden {

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

struct Context::State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Error> err;
    std::optional<Clock::time_point> deadline;
    std::map<std::uint64_t, std::function<void(const Error&)>> callbacks;
    std::uint64_t nextId = 1;
    int eventFd = -1;
    bool cancellable = true;
    Registration parentLink;  // keeps us subscribed to the parent's end

    ~State() {
        if (eventFd >= 0) ::close(eventFd);
    }
};

struct ContextAccess {
    using State = Context::State;

    // Only the first reason sticks, because a later call returns at the err check. The callbacks
    // are swapped out under the lock and run after it is dropped, so a callback may take this
    // state's lock again (for example through Registration::release) without deadlocking.
    static void cancel(const std::shared_ptr<State>& s, const Error& reason) {
        std::map<std::uint64_t, std::function<void(const Error&)>> callbacks;
        {
            std::lock_guard lock(s->mu);
            if (s->err) return;
            s->err = reason;
            callbacks.swap(s->callbacks);
            if (s->eventFd >= 0) {
                std::uint64_t one = 1;
                // Making the eventfd counter nonzero lets poll() on fd() report it readable from
                // now on; the write's result is ignored.
                [[maybe_unused]] auto n = ::write(s->eventFd, &one, sizeof one);
            }
        }
        s->cv.notify_all();
        for (auto& [id, callback] : callbacks) callback(reason);
    }

    // Registers `callback`; returns 0 when the context had already ended, in
    // which case the caller runs it itself.
    static std::uint64_t subscribe(const std::shared_ptr<State>& s,
                                   std::function<void(const Error&)> callback) {
        std::lock_guard lock(s->mu);
        if (s->err) return 0;
        // Ids start at 1 and only grow, so 0 stays free to mean "already ended" to the callers of
        // subscribe.
        std::uint64_t id = s->nextId++;
        s->callbacks.emplace(id, std::move(callback));
        return id;
    }

    static Context make(std::shared_ptr<State> s) { return Context(std::move(s)); }
    static const std::shared_ptr<State>& state(const Context& c) { return c.state_; }
    static void setState(CancelFunc& f, std::shared_ptr<State> s) { f.state_ = std::move(s); }
    static void setRegistration(Context::Registration& r, std::weak_ptr<State> s,
                                std::uint64_t id) {
        r.state_ = std::move(s);
        r.id_ = id;
    }
};

namespace {

using State = Context::State;

// One thread for all deadlines of the process, started on first use.
class DeadlineTimer {
  public:
    static DeadlineTimer& instance() {
        static DeadlineTimer* timer = new DeadlineTimer;  // never destroyed: detached thread
        return *timer;
    }

    void add(Context::Clock::time_point when, std::weak_ptr<State> state) {
        std::lock_guard lock(mu_);
        queue_.emplace(when, std::move(state));
        // The thread starts with the first deadline, so a process that never sets one runs no
        // extra thread.
        if (!started_) {
            started_ = true;
            std::thread([this] { loop(); }).detach();
        }
        cv_.notify_one();
    }

  private:
    // Sleeps until the earliest queued deadline; add notifies cv_, so a new, earlier deadline
    // wakes the loop sooner.
    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (queue_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = queue_.begin();
            if (Context::Clock::now() < first->first) {
                cv_.wait_until(lock, first->first);
                continue;
            }
            // Only a weak pointer is queued, so a context dropped before its deadline is not kept
            // alive; lock() then fails and nothing is cancelled.
            std::weak_ptr<State> weak = std::move(first->second);
            queue_.erase(first);
            // mu_ is dropped during cancel because callbacks may derive new contexts, and deriving
            // with a deadline calls add, which takes mu_.
            lock.unlock();
            if (auto s = weak.lock()) ContextAccess::cancel(s, ErrDeadlineExceeded);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Context::Clock::time_point, std::weak_ptr<State>> queue_;
    bool started_ = false;
};

std::pair<Context, CancelFunc> derive(const Context& parent,
                                      std::optional<Context::Clock::time_point> deadline) {
    const auto& p = ContextAccess::state(parent);
    auto child = std::make_shared<State>();
    {
        // The child's deadline is the earlier of the parent's and the requested one. For example,
        // a parent due in 10 s with a request for 5 s gives 5 s, while a request for 20 s keeps 10
        // s.
        std::lock_guard lock(p->mu);
        child->deadline = p->deadline;
    }
    if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;

    // The root never ends, so nothing is subscribed to it.
    if (p->cancellable) {
        std::weak_ptr<State> weak = child;
        // The parent's map holds the child only weakly, so it does not keep a dropped child alive.
        std::uint64_t id = ContextAccess::subscribe(p, [weak](const Error& reason) {
            if (auto c = weak.lock()) ContextAccess::cancel(c, reason);
        });
        // An id of 0 means the parent had already ended, so the child ends at once with the
        // parent's reason.
        if (id == 0) {
            ContextAccess::cancel(child, *parent.err());
        } else {
            // When the child's State is destroyed, parentLink removes this callback from the
            // parent's map.
            ContextAccess::setRegistration(child->parentLink, p, id);
        }
    }
    // A deadline that has already passed is still queued; the timer cancels it on its next turn.
    if (child->deadline) DeadlineTimer::instance().add(*child->deadline, child);

    CancelFunc cancel;
    ContextAccess::setState(cancel, child);
    return {ContextAccess::make(child), cancel};
}

}  // namespace

Context Context::background() {
    static const std::shared_ptr<State> root = [] {
        auto s = std::make_shared<State>();
        // Marking the root not cancellable makes derive and onDone skip subscribing to it.
        s->cancellable = false;
        return s;
    }();
    return Context(root);
}

bool Context::done() const {
    std::lock_guard lock(state_->mu);
    return state_->err.has_value();
}

std::optional<Error> Context::err() const {
    std::lock_guard lock(state_->mu);
    return state_->err;
}

void Context::wait() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::waitFor(Clock::duration timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->err.has_value(); });
}

std::optional<Context::Clock::time_point> Context::deadline() const {
    std::lock_guard lock(state_->mu);
    return state_->deadline;
}

Context::Registration Context::onDone(std::function<void()> callback) const {
    Registration reg;
    // On the root the callback is neither kept nor ever run.
    if (!state_->cancellable) return reg;
    auto shared = std::make_shared<std::function<void()>>(std::move(callback));
    // The wrapper adapts the void() callback to the error-taking form that subscribe stores.
    std::uint64_t id = ContextAccess::subscribe(state_, [shared](const Error&) { (*shared)(); });
    if (id == 0) {
        (*shared)();
    } else {
        ContextAccess::setRegistration(reg, state_, id);
    }
    return reg;
}

int Context::fd() const {
    std::lock_guard lock(state_->mu);
    // The eventfd is made on first use and kept until ~State closes it. If the context has already
    // ended, the eventfd is signalled here, because cancel wrote only to one that existed then. If
    // eventfd fails, this returns -1 and a later call tries again.
    if (state_->eventFd < 0) {
        state_->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (state_->err && state_->eventFd >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(state_->eventFd, &one, sizeof one);
        }
    }
    return state_->eventFd;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // Any callback this handle held is unregistered before the handle takes over the other
        // one.
        release();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Context::Registration::~Registration() {
    release();
}

void Context::Registration::release() {
    if (id_ == 0) return;
    // If the state is already gone, there is no map left to erase from.
    if (auto s = state_.lock()) {
        std::lock_guard lock(s->mu);
        s->callbacks.erase(id_);
    }
    id_ = 0;
    state_.reset();
}

void CancelFunc::operator()() const {
    // A default-constructed CancelFunc has no state and does nothing.
    if (state_) ContextAccess::cancel(state_, ErrCanceled);
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
    return derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
    return derive(parent, deadline);
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent,
                                           Context::Clock::duration timeout) {
    // The timeout becomes an absolute deadline at the time of the call.
    return derive(parent, Context::Clock::now() + timeout);
}

Context withoutCancel(const Context&) {
    // Returns the root itself, which neither ends with the parent nor carries the parent's
    // deadline.
    return Context::background();
}

}  // namespace boxwarden
