// Files and folders as the program keeps them: its folders 0700, its files
// 0600, and files that other processes read replaced whole (written to a
// ".tmp" file beside them, then renamed over them).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace boxwarden {

// Creates `path` and its missing parents with `mode`; an existing folder is fine.
Result<void> makeDirs(const std::string& path, mode_t mode = 0700);

// Writes `data` to path + ".tmp" with `mode` and renames it over `path`, so a
// reader only ever sees a whole file. With `durable` the data reaches the disk
// before the rename; files rewritten on every change may skip that.
enum class Durability { Synced, Unsynced };
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600,
                             Durability durable = Durability::Synced);

// Writes all of `data` to `fd`, again after a short write or an interrupt.
// Returns 0, or the errno of the write that failed, so that each caller
// words its own message.
[[nodiscard]] int writeAll(int fd, std::string_view data);

// Whether anything exists at `path` (a link counts by its target).
bool fileExists(const std::string& path);

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

// An open file descriptor, closed on destruction.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

}  // namespace boxwarden
