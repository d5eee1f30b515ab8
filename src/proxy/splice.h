// What every relay of bytes between two sockets is built from: a copying
// buffer of the calling thread for small amounts, and a pipe that carries a
// bulk transfer from socket to socket with splice(2) without entering this
// process.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace boxwarden::proxy {

// The copying buffer's size; a read that fills it starts the splicing.
inline constexpr std::size_t kCopyChunk = 1 << 16;
// Bytes moved per splice call; the pipe between the sockets holds as much
// (the system's default ceiling for a pipe). Against 256 KiB it halves the
// processor time of a bulk transfer; the pages are taken only as data waits
// in the pipe, as they would be in the sockets' own buffers.
inline constexpr std::size_t kPipeSize = 1 << 20;

// The calling thread's copying buffer (kCopyChunk bytes), shared by every
// relay of the thread: a relay holds it only between a read and the write
// that follows without waiting.
char* copyBuffer();

// Whether the last call failed only because it would have had to wait.
inline bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// A pipe used as the kernel-side buffer of one relay.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        if (fds[0] >= 0) ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    bool open() {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));  // a smaller pipe still works
        return true;
    }
};

}  // namespace boxwarden::proxy
