#include "fsaudit/request_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <system_error>

#include "base/limits.h"

namespace boxwarden::fsaudit {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A reader spins at most this long after a reply; a request that comes later
// than this is one the client took its time over, and a sleep costs little
// beside it.
constexpr std::chrono::nanoseconds kSpinMost = 200us;
// Where a spin starts growing from, and below what it stops altogether.
constexpr std::chrono::nanoseconds kSpinStart = 25us;
constexpr std::chrono::nanoseconds kSpinLeast = 10us;

// How long a quick request may run before the watchdog lets another thread
// read the device.
constexpr auto kWatchTick = 5ms;

// Threads are added as requests wait and kept once made, up to this many.
constexpr std::size_t kMostThreads = 64;

// The head of every request, as the kernel's protocol defines it.
struct InHeader {
    std::uint32_t len;
    std::uint32_t opcode;
    std::uint64_t unique;
    std::uint64_t nodeid;
    std::uint32_t uid, gid, pid;
    std::uint16_t totalExtlen, padding;
};

// The requests a reader handles itself, by their opcodes in the protocol.
// Everything else (fsync, fallocate, copy_file_range, locks, ioctl, poll and
// whatever the kernel may add) may wait on a disk or on another process, and
// is handled after the reader's role has passed on.
namespace op {
// clang-format off
enum : std::uint32_t {
    Lookup = 1, Forget, Getattr, Setattr, Readlink, Symlink,
    Mknod = 8, Mkdir, Unlink, Rmdir, Rename, Link, Open, Read, Write, Statfs, Release,
    Setxattr = 21, Getxattr, Listxattr, Removexattr, Flush, Init, Opendir, Readdir, Releasedir,
    Access = 34, Create, Interrupt,
    Destroy = 38,
    BatchForget = 42,
    Readdirplus = 44, Rename2, Lseek,
};
// clang-format on
}  // namespace op

constexpr std::uint64_t maskOf(std::initializer_list<std::uint32_t> opcodes) {
    std::uint64_t mask = 0;
    for (const std::uint32_t o : opcodes) mask |= std::uint64_t{1} << o;
    return mask;
}

constexpr std::uint64_t kQuick = maskOf({
    op::Lookup,      op::Forget,      op::BatchForget, op::Getattr,  op::Setattr,  op::Statfs,
    op::Access,      op::Readlink,    op::Symlink,     op::Mknod,    op::Mkdir,    op::Unlink,
    op::Rmdir,       op::Rename,      op::Rename2,     op::Link,     op::Open,     op::Create,
    op::Read,        op::Write,       op::Lseek,       op::Flush,    op::Release,  op::Opendir,
    op::Readdir,     op::Readdirplus, op::Releasedir,  op::Setxattr, op::Getxattr, op::Listxattr,
    op::Removexattr, op::Init,        op::Interrupt,   op::Destroy,
});

}  // namespace

RequestLoop::RequestLoop(fuse_session* se, int wakeFd)
    : se_(se),
      fd_(fuse_session_fd(se)),
      wakeFd_(wakeFd),
      // On a single processor the client cannot run while a reader spins.
      spins_(usableProcessors() > 1),
      spinNs_(spins_ ? kSpinStart.count() : 0) {
    // Readers spin on the device, and sleep in poll(2) only when a spin ran out.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

RequestLoop::~RequestLoop() {
    ::close(wakeFd_);
}

bool RequestLoop::quick(std::uint32_t opcode) {
    return opcode < 64 && (kQuick >> opcode & 1) != 0;
}

void RequestLoop::run() {
    // Signals are the main thread's business; threads made from here on
    // inherit this.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    try {
        watchdog_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
        // Without a watchdog only the requests known to be slow pass the role on.
    }
    work();
    // This thread ends only once the loop stops, and then no thread is added.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
    if (watchdog_.joinable()) watchdog_.join();
}

void RequestLoop::stop() {
    fuse_session_exit(se_);
    stopped_.store(true);
    {
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    roleFree_.notify_all();
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    asleep_.store(false);
    asleep_.notify_all();
}

void RequestLoop::work() {
    fuse_buf buf{};
    for (;;) {
        std::uint64_t epoch = 0;
        {
            std::unique_lock lock(m_);
            ++waiting_;
            roleFree_.wait(lock, [this] { return free_ || stopping_; });
            --waiting_;
            if (stopping_) break;
            free_ = false;
            epoch = epoch_.load();
        }
        // The reader's role, until a request that may be slow, or until the
        // watchdog passed the role on while this thread was handling one.
        while (epoch_.load(std::memory_order_relaxed) == epoch && receive(&buf)) {
            const auto* in = static_cast<const InHeader*>(buf.mem);
            if (buf.size < sizeof(InHeader) || !quick(in->opcode)) {
                handOff();
                fuse_session_process_buf(se_, &buf);
                break;
            }
            begun_.fetch_add(1, std::memory_order_relaxed);
            handling_.store(epoch, std::memory_order_relaxed);
            fuse_session_process_buf(se_, &buf);
            // Unless the role has passed on meanwhile and the new reader is
            // handling one of its own.
            std::uint64_t mine = epoch;
            handling_.compare_exchange_strong(mine, kNotHandling, std::memory_order_relaxed);
        }
    }
    std::free(buf.mem);
}

bool RequestLoop::receive(fuse_buf* buf) {
    const auto spin = std::chrono::nanoseconds(spinNs_.load(std::memory_order_relaxed));
    const auto start = Clock::now();
    bool slept = false;
    while (!stopped_.load(std::memory_order_relaxed)) {
        const int res = fuse_session_receive_buf(se_, buf);
        if (res > 0) {
            if (slept) adaptSpin(Clock::now() - start);
            return true;
        }
        if (res == -EAGAIN) {
            if (Clock::now() - start < spin) continue;
            if (!waitReadable()) return false;
            slept = true;
        } else if (res != -EINTR && res != -ENOENT) {
            // 0: the kernel ended the session (unmounted); anything else
            // leaves the device unusable. ENOENT is a request interrupted
            // before it was read.
            stop();
            return false;
        }
    }
    return false;
}

bool RequestLoop::waitReadable() {
    asleep_.store(true);
    pollfd fds[] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR && !stopped_.load()) {
    }
    asleep_.store(false);
    asleep_.notify_one();
    return !stopped_.load();
}

void RequestLoop::adaptSpin(std::chrono::nanoseconds waited) {
    if (!spins_) return;
    auto spin = std::chrono::nanoseconds(spinNs_.load(std::memory_order_relaxed));
    if (waited <= kSpinMost) {
        // A longer spin would have caught it.
        spin = std::min(std::max(spin, kSpinStart) * 2, kSpinMost);
    } else {
        spin /= 2;
        if (spin < kSpinLeast) spin = 0ns;
    }
    spinNs_.store(spin.count(), std::memory_order_relaxed);
}

void RequestLoop::handOff() {
    std::lock_guard lock(m_);
    if (stopping_) return;
    epoch_.fetch_add(1);
    free_ = true;
    if (waiting_ > 0) {
        roleFree_.notify_one();
        return;
    }
    if (threads_.size() >= kMostThreads) return;  // the next thread to finish takes it
    try {
        threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // As at the limit.
    }
}

void RequestLoop::watch() {
    std::uint64_t seen = 0;
    bool stuck = false;
    while (!stopped_.load()) {
        if (asleep_.load()) {
            asleep_.wait(true);
            stuck = false;
            continue;
        }
        std::this_thread::sleep_for(kWatchTick);
        const std::uint64_t begun = begun_.load(std::memory_order_relaxed);
        // A thread that lost the role may still be stuck; only the reader's
        // own request counts.
        const bool handling = handling_.load(std::memory_order_relaxed) == epoch_.load();
        // The same request for a whole tick: let another thread read.
        if (stuck && handling && begun == seen) {
            handOff();
            stuck = false;
            continue;
        }
        stuck = handling;
        seen = begun;
    }
}

}  // namespace boxwarden::fsaudit
