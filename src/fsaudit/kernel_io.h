// Kernel file I/O for the audited mount: the kernel reads, writes and maps a
// file opened through the mount straight on its staging file, so the data
// never passes through this process and no READ or WRITE request reaches it.
// Opens, creates, truncations and every other request still come here, so
// the trail sees exactly what it saw before.
//
// The kernel offers this from protocol 7.40 (Linux 6.9) to a server with
// CAP_SYS_ADMIN. The FUSE library we link (3.14) knows nothing of it, so the
// few words of protocol are declared here, and the two replies that carry
// them are amended where the library writes them to the device (see
// kernel_io.cpp for why there).
#pragma once

#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace boxwarden::fsaudit {

namespace proto {

inline constexpr std::uint32_t kMinorWithKernelIo = 40;
inline constexpr std::uint32_t kInitExt = 1u << 30;           // flags2 is read
inline constexpr std::uint32_t kWritebackCache = 1u << 16;    // never with kernel I/O
inline constexpr std::uint32_t kHandleKillprivV2 = 1u << 28;  // the server drops set-id bits
inline constexpr std::uint32_t kPassthroughFlags2 = 1u << 5;  // bit 37 of the flags
inline constexpr std::uint32_t kOpenPassthrough = 1u << 7;    // fuse_open_out.open_flags
inline constexpr std::uint32_t kOpenDirectIo = 1u << 0;       // overrides kernel I/O

struct OutHeader {
    std::uint32_t len;
    std::int32_t error;
    std::uint64_t unique;
};

struct InitOut {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t maxReadahead;
    std::uint32_t flags;
    std::uint16_t maxBackground;
    std::uint16_t congestionThreshold;
    std::uint32_t maxWrite;
    std::uint32_t timeGran;
    std::uint16_t maxPages;
    std::uint16_t mapAlignment;
    std::uint32_t flags2;
    std::uint32_t maxStackDepth;
    std::uint32_t unused[6];
};
static_assert(sizeof(InitOut) == 64 && offsetof(InitOut, flags2) == 32 &&
              offsetof(InitOut, maxStackDepth) == 36);

struct OpenOut {
    std::uint64_t fh;
    std::uint32_t openFlags;
    std::int32_t backingId;
};
static_assert(sizeof(OpenOut) == 16);

struct EntryOut {
    std::uint8_t bytes[128];  // nodeid, generation, timeouts, attributes
};

struct BackingMap {
    std::int32_t fd;
    std::uint32_t flags;
    std::uint64_t padding;
};

inline constexpr unsigned long kBackingOpen = _IOW(229, 1, BackingMap);
inline constexpr unsigned long kBackingClose = _IOW(229, 2, std::uint32_t);

}  // namespace proto

// Makes the INIT reply that this thread sends next ask for kernel file I/O.
// The staging files lie on a file system that stacks on nothing, so one
// level of stacking is all the mount needs.
//
// The reply also takes over dropping set-id bits from the kernel's view of
// the mount, which checked every write(2) by asking for security.capability
// first: the kernel's own writes on a staging file drop them there (see
// registerBacking), and the mount drops them after the writes, truncations
// and truncating opens that it carries out for an unprivileged caller.
void askKernelIoInInitReply();

// Registers the open staging file `fd` with the kernel behind device
// `devFd`; returns its backing id, or -1 with errno (EPERM when the kernel
// did not grant kernel I/O to this mount or the process lacks CAP_SYS_ADMIN).
// The kernel's writes through it drop set-id bits as anyone's but root's do.
int registerBacking(int devFd, int fd);

// Drops the registration `id`. A file the kernel opened with it keeps its
// own reference to the staging file.
void unregisterBacking(int devFd, int id);

// For the open or create reply that this thread sends next: the kernel does
// the file's I/O itself on the staging file registered as `backingId`.
// Cleared by that reply, or by disarmOpenReply() when no reply was written.
void armOpenReply(int backingId);
void disarmOpenReply();

}  // namespace boxwarden::fsaudit
