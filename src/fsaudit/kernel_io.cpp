// The FUSE library 3.14 can neither ask for kernel file I/O in its INIT reply
// nor put a backing id in an open reply. Both replies leave the library as
// one writev(2) to the device, made by the thread that handled the request,
// right after our handler returned or from within fuse_reply_open(). The
// program links the library statically, and the link routes its writev calls
// through __wrap_writev below (-Wl,--wrap=writev): a handler arms this thread
// for the one reply it is about to send, and only that message is amended.
// Everything else goes to writev untouched. Replacing the library's session
// and reply code with our own would have done the same at many times the
// size.
#include "fsaudit/kernel_io.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <utility>

extern "C" ssize_t __real_writev(int fd, const struct iovec* iov, int count);

namespace boxwarden::fsaudit {

namespace {

enum class Amend { None, Init, Open };

thread_local Amend armedFor = Amend::None;
thread_local int armedBacking = 0;

constexpr std::size_t kHeader = sizeof(proto::OutHeader);

// The kernel grants kernel I/O only below this depth of stacked file systems.
constexpr std::uint32_t kStackDepth = 1;

// Gathers the message of `iov` into `msg` (room for `cap` bytes); true when
// it fits and is a successful reply.
bool gatherReply(const struct iovec* iov, int count, unsigned char* msg, std::size_t cap,
                 std::size_t* len) {
    *len = 0;
    for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len > cap - *len) return false;
        std::memcpy(msg + *len, iov[i].iov_base, iov[i].iov_len);
        *len += iov[i].iov_len;
    }
    if (*len < kHeader) return false;
    proto::OutHeader h;
    std::memcpy(&h, msg, kHeader);
    return h.error == 0 && h.len == *len;
}

// Amends the reply in `msg` for what the thread was armed for; false when it
// is not that reply.
bool amend(Amend what, unsigned char* msg, std::size_t len) {
    if (what == Amend::Init && len == kHeader + sizeof(proto::InitOut)) {
        proto::InitOut init;
        std::memcpy(&init, msg + kHeader, sizeof init);
        init.flags =
            (init.flags | proto::kInitExt | proto::kHandleKillprivV2) & ~proto::kWritebackCache;
        init.flags2 |= proto::kPassthroughFlags2;
        init.maxStackDepth = kStackDepth;
        std::memcpy(msg + kHeader, &init, sizeof init);
        return true;
    }
    // An open reply, or a create reply: its entry, then the open.
    const std::size_t openAt = len - sizeof(proto::OpenOut);
    if (what == Amend::Open && (openAt == kHeader || openAt == kHeader + sizeof(proto::EntryOut))) {
        proto::OpenOut open;
        std::memcpy(&open, msg + openAt, sizeof open);
        open.openFlags = (open.openFlags | proto::kOpenPassthrough) & ~proto::kOpenDirectIo;
        open.backingId = armedBacking;
        std::memcpy(msg + openAt, &open, sizeof open);
        return true;
    }
    return false;
}

// The kernel writes a registered file with the credentials of the thread
// that registered it. Without CAP_FSETID in them, each of those writes drops
// the set-id bits of the staging file as an unprivileged writer's would,
// judged by the file's mode at that moment; the mount's own view of the mode
// may be older. Lowered for this thread only, and raised again after.
class WithoutFsetid {
  public:
    WithoutFsetid() {
        if (::syscall(SYS_capget, &header_, caps_) != 0) return;
        __user_cap_data_struct lowered[2] = {caps_[0], caps_[1]};
        lowered[0].effective &= ~(1u << CAP_FSETID);
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutFsetid() {
        if (lowered_) (void)::syscall(SYS_capset, &header_, caps_);
    }
    WithoutFsetid(const WithoutFsetid&) = delete;
    WithoutFsetid& operator=(const WithoutFsetid&) = delete;

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps_[2]{};
    bool lowered_ = false;
};

}  // namespace

void askKernelIoInInitReply() {
    armedFor = Amend::Init;
}

void armOpenReply(int backingId) {
    armedFor = Amend::Open;
    armedBacking = backingId;
}

void disarmOpenReply() {
    armedFor = Amend::None;
}

int registerBacking(int devFd, int fd) {
    proto::BackingMap map{fd, 0, 0};
    int id = -1;
    int err = 0;
    {
        const WithoutFsetid unprivilegedWrites;
        id = ::ioctl(devFd, proto::kBackingOpen, &map);
        err = errno;
    }
    errno = err;
    return id;
}

void unregisterBacking(int devFd, int id) {
    const std::uint32_t which = static_cast<std::uint32_t>(id);
    (void)::ioctl(devFd, proto::kBackingClose, &which);
}

}  // namespace boxwarden::fsaudit

extern "C" ssize_t __wrap_writev(int fd, const struct iovec* iov, int count) {
    using namespace boxwarden::fsaudit;
    if (armedFor == Amend::None) [[likely]]
        return __real_writev(fd, iov, count);
    const Amend what = std::exchange(armedFor, Amend::None);
    unsigned char msg[kHeader + sizeof(proto::EntryOut) + sizeof(proto::OpenOut)];
    std::size_t len = 0;
    if (!gatherReply(iov, count, msg, sizeof msg, &len) || !amend(what, msg, len))
        return __real_writev(fd, iov, count);
    const struct iovec whole { msg, len };
    return __real_writev(fd, &whole, 1);
}
