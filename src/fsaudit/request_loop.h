// The serving loop of an audited mount.
//
// Every request is a round trip between an agent's process and this one, and
// on a virtual machine the cost of that trip is mostly the two wake-ups: a
// sleeping thread woken on another processor costs far more than the work the
// request asks for. So one thread at a time reads the device (the reader), it
// keeps reading for a short while after each reply instead of sleeping, and it
// handles the quick requests itself. A sequential client (tar, git, a build
// step) then finds a reader awake and hot for its next request.
//
// Requests that may take long (fsync, fallocate, copies, locks) pass the
// reader's role to another thread first, and a watchdog passes it on when a
// quick request turns out slow, so a stuck request never holds up the others.
// The spin adapts: it grows while requests come just after it gave up, and
// shrinks to nothing while they come far apart, so an idle agent costs
// nothing. On a single processor it never spins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "fsaudit/mount_ctx.h"

namespace boxwarden::fsaudit {

class RequestLoop {
  public:
    // Serves `se`; `wakeFd` is an eventfd that the loop owns from here on.
    RequestLoop(fuse_session* se, int wakeFd);
    ~RequestLoop();
    RequestLoop(const RequestLoop&) = delete;
    RequestLoop& operator=(const RequestLoop&) = delete;

    // Serves on the calling thread and on those it adds, until the session
    // ends; returns when every one of them has stopped.
    void run();

    // Ends serving, from any thread: requests already being handled finish,
    // no new one is read.
    void stop();

  private:
    // Whether a request of this kind is handled by the reader itself.
    static bool quick(std::uint32_t opcode);

    void work();
    // Reads the next request into `buf`; false once stopped.
    bool receive(fuse_buf* buf);
    // Sleeps until the device has a request or the loop stops; false then.
    bool waitReadable();
    // After a sleep that ended `waited` after the last reply.
    void adaptSpin(std::chrono::nanoseconds waited);
    // Gives up the reader's role: a waiting thread takes it, or a new one.
    void handOff();
    void watch();

    fuse_session* se_;
    int fd_;
    int wakeFd_;  // an eventfd that ends a reader's wait when stopping
    bool spins_;  // whether readers spin at all

    std::mutex m_;
    std::condition_variable roleFree_;
    bool free_ = true;  // no thread holds the reader's role
    bool stopping_ = false;
    int waiting_ = 0;  // threads waiting for the role
    std::vector<std::thread> threads_;
    std::thread watchdog_;

    std::atomic<bool> stopped_{false};
    // Bumped whenever the role passes on; a reader that sees it change after
    // a request goes back to waiting.
    std::atomic<std::uint64_t> epoch_{0};
    // For the watchdog: requests begun by readers, the epoch of the reader
    // handling one (kNotHandling when none is), and whether the reader sleeps
    // on the device.
    static constexpr std::uint64_t kNotHandling = ~std::uint64_t{0};
    std::atomic<std::uint64_t> begun_{0};
    std::atomic<std::uint64_t> handling_{kNotHandling};
    std::atomic<bool> asleep_{false};

    // How long a reader keeps reading after a reply before it sleeps (ns).
    std::atomic<std::int64_t> spinNs_;
};

}  // namespace boxwarden::fsaudit
