// The parts the proxy tests run against: the real program as a child process
// on a loopback port, real upstream servers in this process, raw sockets and
// the real curl.
#pragma once

// Tests name only the proxy settings that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace proxytest {

using boxwarden::testing::TempDir;

// A loopback port that nothing listens on right now.
int freePort();

struct Output {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program to its end and collects its output.
Output runProgram(const std::vector<std::string>& argv);

// curl with the given arguments (-sS and a generous --max-time added).
Output curl(std::vector<std::string> args);

// A connected loopback TCP socket (closed by the caller), or -1.
int connectTo(int port);
// Writes all of `data`; false on failure.
bool sendAll(int fd, std::string_view data);
// Reads until the peer closes (or `maxSeconds` pass).
std::string readToEnd(int fd, int maxSeconds = 20);
// Reads exactly n bytes (less when the peer closes first).
std::string readExactly(int fd, std::size_t n, int maxSeconds = 20);
// Sends `request` on a new connection and returns everything sent back.
std::string exchange(int port, std::string_view request);

struct ProxyOptions {
    std::vector<std::string> allow;
    // Names that resolve to 127.0.0.1 for the proxy (its own /etc/hosts in a
    // private mount namespace; every other name fails to resolve at once).
    std::vector<std::string> names;
    bool brokenStdout = false;  // standard output is a pipe nobody reads
    int descriptorLimit = 0;    // hard limit on open files, 0 for the default
};

// `boxwarden proxy` on a free loopback port, ended when destroyed.
class ProxyProcess {
  public:
    explicit ProxyProcess(ProxyOptions options);
    ~ProxyProcess();
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    int port() const { return port_; }
    std::string url() const;
    bool running();
    std::vector<std::string> auditLines() const;
    std::string diagnostics() const;

  private:
    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Whether the tests may make mount namespaces (root, unshare present).
bool canIsolateNames();

std::string sha256Hex(std::string_view data);
std::string hexDigest(const unsigned char* digest, unsigned len);
std::string sha256File(const std::string& path);
// The byte at `offset` of the test pattern used for large bodies.
inline char patternByte(std::uint64_t offset) {
    return static_cast<char>((offset * 2654435761u) >> 13);
}
void writePatternFile(const std::string& path, std::uint64_t size);
std::string patternSha256(std::uint64_t size);

}  // namespace proxytest
