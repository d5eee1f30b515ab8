/*
 * Implements the harness: helpers for child programs and loopback sockets, and ProxyProcess, which
 * starts the proxy binary under a command line built from ProxyOptions and then waits until it
 * accepts connections. Each ProxyProcess owns a temporary directory with the child's stdout, which
 * auditLines reads, and its stderr, which diagnostics reads. When names are given, the directory
 * also holds private hosts and resolver files, which are bind-mounted over the system ones in a
 * private mount namespace. Destruction kills and reaps the child. The hashing and pattern helpers
 * give large-body tests a deterministic byte stream and its SHA-256.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/files.h"

namespace proxytest {

namespace {

using namespace std::chrono_literals;

// Reads until EOF, retrying on EINTR; a read error ends the loop and returns what was read so far.
std::string readFd(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The pointers refer into argv's strings, so argv must outlive the result; the trailing null is
// the terminator execvp requires.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Retries on EINTR; a child killed by SIGKILL (9) yields 137.
int waitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// sin_port is left 0, so bind takes a port the kernel chooses; getsockname reads that port back
// before the socket closes.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The pipes are close-on-exec, but dup2 gives the child copies without that flag, so only
// descriptors 1 and 2 survive exec. Standard input is /dev/null, and exit code 127 means exec
// failed.
Output runProgram(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        auto args = cArgs(argv);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Output result;
    // Stderr is drained on its own thread, so a child filling one pipe cannot block while the
    // parent waits on the other.
    std::thread errReader([&] { result.err = readFd(err[0]); });
    result.out = readFd(out[0]);
    errReader.join();
    ::close(out[0]);
    ::close(err[0]);
    // Reaped only after both pipes reach EOF.
    result.status = waitStatus(pid);
    return result;
}

Output curl(std::vector<std::string> args) {
    // -sS hides the progress meter but keeps error messages, which tests read from err.
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "120"});
    return runProgram(args);
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // TCP_NODELAY sends small writes such as request heads at once instead of holding them for
    // coalescing.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into a failed send instead of a SIGPIPE that
        // would end the test process; a zero-byte send also counts as failure, so the loop cannot
        // spin.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// All waits share one deadline. Each recv asks for at most limit minus what is already held, so
// bytes past the limit stay in the socket for the next read. A timeout, an error or EOF ends the
// loop early, and the partial data is returned.
static std::string readUntil(int fd, std::size_t limit, int maxSeconds) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    char buf[65536];
    while (out.size() < limit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string readToEnd(int fd, int maxSeconds) {
    // With SIZE_MAX as the limit, only EOF or the deadline ends the read.
    return readUntil(fd, SIZE_MAX, maxSeconds);
}

std::string readExactly(int fd, std::size_t n, int maxSeconds) {
    return readUntil(fd, n, maxSeconds);
}

// Returns an empty string when the connection fails. The send result is ignored, and whatever
// comes back is still read.
std::string exchange(int port, std::string_view request) {
    const int fd = connectTo(port);
    if (fd < 0) return "";
    sendAll(fd, request);
    std::string reply = readToEnd(fd);
    ::close(fd);
    return reply;
}

// Worked out once per process and cached: it needs effective uid 0 and a working unshare --mount.
bool canIsolateNames() {
    static const bool ok =
        ::geteuid() == 0 && runProgram({"unshare", "--mount", "true"}).status == 0;
    return ok;
}

// Each option adds a prefix to argv, so a full chain runs unshare, then sh, then prlimit, then the
// proxy. The port is picked first because it goes into --listen.
ProxyProcess::ProxyProcess(ProxyOptions options) {
    port_ = freePort();
    std::vector<std::string> argv;
    if (!options.names.empty()) {
        std::ofstream hosts((dir_ / "hosts"));
        hosts << "127.0.0.1 localhost";
        for (const auto& n : options.names) hosts << ' ' << n;
        hosts << "\n";
        // Nothing answers on this resolver, so unknown names fail at once
        // instead of leaving the machine.
        std::ofstream((dir_ / "resolv.conf"))
            << "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n";
        // Inside the new mount namespace, sh receives the two file paths as $1 and $2. After
        // mounting them, shift 2 leaves the rest of argv, which exec runs in place of the shell.
        argv = {"unshare",
                "--mount",
                "sh",
                "-c",
                "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/resolv.conf && shift 2 "
                "&& exec \"$@\"",
                "sh",
                (dir_ / "hosts"),
                (dir_ / "resolv.conf")};
    }
    if (options.descriptorLimit > 0) {
        const std::string n = std::to_string(options.descriptorLimit);
        // Sets the soft and hard limits to the same value.
        argv.insert(argv.end(), {"prlimit", "--nofile=" + n + ":" + n, "--"});
    }
    // The sandbox and run values are fixed because parseAudit's pattern requires exactly these.
    argv.insert(argv.end(),
                {BOXWARDEN_BIN, "proxy", "--listen", "127.0.0.1:" + std::to_string(port_),
                 "--sandbox", "sb", "--run", "0123456789abcdef"});
    for (const auto& a : options.allow) argv.insert(argv.end(), {"--allow", a});

    int brokenPipe[2] = {-1, -1};
    if (options.brokenStdout && ::pipe2(brokenPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        // With brokenStdout, stdout is the pipe's write end and nothing reaches the stdout file
        // that auditLines reads.
        const int out = options.brokenStdout
                            ? brokenPipe[1]
                            : ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::signal(SIGPIPE, SIG_DFL);
        // Setting SIGPIPE back to its default keeps an ignored disposition in the test process
        // from being inherited by the proxy.
        auto args = cArgs(argv);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // The parent closes both ends, so the child holds the only write end and no reader exists.
    if (options.brokenStdout) {
        ::close(brokenPipe[0]);
        ::close(brokenPipe[1]);
    }
    // Probes up to 200 times at 50 ms intervals, about 10 s in all, then fails with the proxy's
    // stderr.
    for (int i = 0; i < 200; ++i) {
        const int fd = connectTo(port_);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the proxy did not start listening: " + diagnostics());
}

// The pid_ guard skips a child that was never started; waiting after SIGKILL reaps it.
ProxyProcess::~ProxyProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitStatus(pid_);
    }
}

std::string ProxyProcess::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// WNOHANG returns 0 while the child lives; once a call has reaped it, later calls fail and return
// false.
bool ProxyProcess::running() {
    return ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

// Reads whatever the file holds at call time; getline also returns a last line that has no
// newline.
std::vector<std::string> ProxyProcess::auditLines() const {
    std::vector<std::string> lines;
    std::istringstream in(boxwarden::testing::slurp((dir_ / "stdout")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string ProxyProcess::diagnostics() const {
    return boxwarden::testing::slurp((dir_ / "stderr"));
}

std::string sha256Hex(std::string_view data) {
    unsigned char digest[32];
    unsigned int len = 0;
    // EVP_Digest stores the digest length in len, 32 for SHA-256, which fits the buffer.
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    return hexDigest(digest, len);
}

// High nibble first, so 0xa7 becomes "a7".
std::string hexDigest(const unsigned char* digest, unsigned len) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string sha256File(const std::string& path) {
    return sha256Hex(boxwarden::testing::slurp(path));
}

void writePatternFile(const std::string& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t off = 0; off < size; off += block.size()) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - off));
        for (std::size_t i = 0; i < n; ++i) block[i] = patternByte(off + i);
        out.write(block.data(), static_cast<std::streamsize>(n));
    }
}

std::string patternSha256(std::uint64_t size) {
    // Builds the whole pattern in memory, so its hash matches a file from writePatternFile of the
    // same size.
    std::string data(static_cast<std::size_t>(size), '\0');
    for (std::uint64_t i = 0; i < size; ++i) data[static_cast<std::size_t>(i)] = patternByte(i);
    return sha256Hex(data);
}

}  // namespace proxytest
