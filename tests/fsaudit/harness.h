// Runs `boxwarden fsagent` as the agent container would: in a private mount
// namespace with a tmpfs on /run/boxwarden, each grant's folder bind-mounted
// below it, and a shell script as the agent (uid and gid 1000).
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "audit/event_line.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace boxwarden::fsaudit::testing {

struct Grant {
    std::string name;   // the staging folder: /run/boxwarden/<name>, a host folder of the box
    std::string mount;  // where the agent sees it
    std::string mode = "rw";
    std::string log = "full";
};

struct AgentRun {
    std::vector<Grant> grants;
    std::string agent;           // the agent script's body (sh)
    std::string runSize = "1m";  // the tmpfs on /run/boxwarden
    bool stagingArea = true;     // whether /run/boxwarden exists at all
    std::string options;         // fsagent options; empty for the usual ones and the grants
    std::string command;         // the agent command; empty for the script
    std::string before;          // shell lines run just before fsagent
    bool kernelIo = true;        // whether the kernel reads and writes the staging files
    bool rootAgent = false;      // the agent runs as root instead of 1000
};

// Tests of what must hold whoever reads and writes the staging files: the
// kernel itself, or the mount's server one request at a time (the parameter:
// whether the kernel does). Instantiated once for all files, in harness.cpp.
class AuditedMountIo : public ::testing::TestWithParam<bool> {};

struct Outcome {
    int status = -1;
    std::string out;      // the agent's standard output
    std::string err;      // the supervisor's and the agent's standard error
    std::string events;   // the event file at the end
    int mountsLeft = -1;  // audited mounts still there after fsagent ended
};

// For agent scripts: `mkreg PATH MODE` makes a regular file with mknod(2),
// which no common tool does (MODE in octal, without the file type).
inline constexpr const char* kMkreg = R"sh(
mkreg() {
  perl -e 'require "syscall.ph"; syscall(&SYS_mknodat, -100, $ARGV[0], 0100000 | oct($ARGV[1]), 0) == 0 or exit 1' "$1" "$2"
}
)sh";

inline constexpr const char* kSandbox = "sb";
inline constexpr const char* kRun = "0123456789abcdef";

// A temporary folder on the host that holds the staging folders, the
// scripts and the results; removed at the end.
class Box {
  public:
    Box();
    ~Box();
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

    const std::string& dir() const { return dir_; }
    // A host path inside the box (the staging folder of grant `name`, say).
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const std::string& content, int mode = 0644) const;

    Outcome run(const AgentRun& setup);

  private:
    boxwarden::testing::TempDir tmp_;
    std::string dir_;
};

using boxwarden::testing::slurp;

// What an event says, without its numbers and times.
struct Seen {
    std::string op, path, detail, result;
    bool operator==(const Seen&) const = default;
    auto operator<=>(const Seen&) const = default;
};
void PrintTo(const Seen& s, std::ostream* os);

// The events of an event file in file order; lines that are not file-system
// events go to `others`.
std::vector<audit::FsEvent> decodeAll(const std::string& text,
                                      std::vector<std::string>* others = nullptr);
std::vector<Seen> seen(const std::vector<audit::FsEvent>& events);

}  // namespace boxwarden::fsaudit::testing
