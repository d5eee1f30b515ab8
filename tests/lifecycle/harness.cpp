/*
 * Support for the lifecycle tests: helpers drive the docker command line through sh and read its
 * JSON with inspect, build a busybox-only image that serves as the agent's image and the proxy's,
 * run a small HTTP upstream that sandboxes may be granted, find collector processes through /proc,
 * and run a program on a pseudo-terminal. SandboxTest gives each test a unique name with its own
 * data directory, project folder and home, builds the environment the program runs in, and writes
 * sandbox definitions. Its TearDown removes the containers, network, home volume and collectors of
 * that name. SetUp must run first, since run, environment and writeDefinition read the fields it
 * fills.
 */
#include "lifecycle/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/files.h"

namespace boxwarden::testing {

namespace fs = std::filesystem;

// Returns null when docker fails, as for an object that does not exist, or when its output does
// not parse to a non-empty array; parsing without exceptions turns bad output into a non-array
// value, so that also ends as null.
nlohmann::json inspect(const std::string& kind, const std::string& name) {
    const Shell got = sh(fmt::format("docker {} inspect {} 2>/dev/null", kind, shellQuote(name)));
    if (got.status != 0) return nullptr;
    auto all = nlohmann::json::parse(got.output, nullptr, false);
    if (!all.is_array() || all.empty()) return nullptr;
    return all[0];
}

// An empty dockerHost puts no DOCKER_HOST in the command, so the engine the shell already points
// at is used.
void buildBusyboxImage(const std::string& tag, const std::string& dockerHost) {
    TempDir context;
    const fs::path bin = fs::path(context.path()) / "rootfs" / "bin";
    fs::create_directories(bin);
    fs::copy_file("/bin/busybox", bin / "busybox");
    // Every applet by its own name, so that scripts read as they would on
    // any small Linux image.
    std::istringstream applets(sh("/bin/busybox --list").output);
    for (std::string applet; std::getline(applets, applet);) {
        // The copied binary already holds the name busybox, so a link of that name would collide
        // with it.
        if (!applet.empty() && applet != "busybox") fs::create_symlink("busybox", bin / applet);
    }
    std::ofstream(context.path() + "/Dockerfile") << fmt::format(
        "FROM scratch\nLABEL boxwarden.test={}\nCOPY rootfs /\nCMD [\"/bin/sh\"]\n", tag);
    const std::string host =
        dockerHost.empty() ? "" : "DOCKER_HOST=" + shellQuote(dockerHost) + " ";
    const Shell built = sh(fmt::format("{}docker build -q -t {} {}", host, shellQuote(tag),
                                       shellQuote(context.path())));
    if (built.status != 0) throw std::runtime_error("docker build " + tag + ": " + built.output);
}

// Built once per process, on the default engine only, under a tag holding the process id so that
// concurrent test processes each get their own image; it is removed when the process exits.
const std::string& agentImage() {
    static std::once_flag once;
    static std::string image;
    std::call_once(once, [] {
        const std::string tag = fmt::format("boxwarden-lifecycletest:{}", ::getpid());
        buildBusyboxImage(tag);
        engine::testing::removeImageAtExit(tag);
        image = tag;
    });
    return image;
}

void ensureProxyImage(const std::string& dockerHost) {
    const std::string host =
        dockerHost.empty() ? "" : "DOCKER_HOST=" + shellQuote(dockerHost) + " ";
    // Skips the build when an alpine:3.22 image already exists on that engine.
    if (sh(host + "docker image inspect alpine:3.22 >/dev/null").status == 0) return;
    // No registry is reachable here: the proxy needs nothing of its image
    // but a root file system, as the program itself is mounted in.
    buildBusyboxImage("alpine:3.22", dockerHost);
}

// Binding port 0 lets the kernel choose a free port, which getsockname then reads back into port_.
Upstream::Upstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("upstream: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            std::string request;
            char buf[4096];
            // Reads only up to the end of the headers, giving up after five seconds of silence or
            // at end of input; any body is ignored.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd c{conn, POLLIN, 0};
                if (::poll(&c, 1, 5000) <= 0) break;
                const ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            // The target is the second word of the request line: "GET /7 HTTP/1.1" gives "/7" and
            // the reply body "served /7\n". With no space at all it is empty.
            const auto space = request.find(' ');
            const std::string target =
                space == std::string::npos
                    ? ""
                    : request.substr(space + 1, request.find(' ', space + 1) - space - 1);
            const std::string body = "served " + target + "\n";
            const std::string reply =
                fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                            body.size(), body);
            // served_ counts only replies whose write succeeded, which the tests compare against
            // the number of requests.
            if (::write(conn, reply.data(), reply.size()) > 0) ++served_;
            ::close(conn);
        }
    });
}

Upstream::~Upstream() {
    // The accept loop checks stop_ after each 100 ms poll, so joining can also wait out a
    // connection still being read.
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

std::string bridgeGateway() {
    const auto bridge = inspect("network", "bridge");
    if (bridge.is_null()) throw std::runtime_error("no bridge network");
    // The gateway of the default bridge is where containers reach the host, and Upstream listens
    // on every address, so it is reachable there.
    return bridge["IPAM"]["Config"][0]["Gateway"].get<std::string>();
}

std::vector<int> collectorsOf(const std::string& name) {
    std::vector<int> pids;
    // The arguments in cmdline are separated by NUL bytes; the trailing NUL keeps the sandbox
    // lc1-1 from matching lc1-12.
    const std::string want = std::string("_collect") + '\0' + "--sandbox" + '\0' + name + '\0';
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = boxwarden::testing::slurp(entry.path() / "cmdline");
        if (cmdline.find(want) != std::string::npos) pids.push_back(std::stoi(pid));
    }
    return pids;
}

ProcessResult runOnTerminal(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, std::chrono::seconds limit) {
    // Copies are kept so that the char pointers handed to execve stay valid; execve does no PATH
    // search, so argv[0] must be a path.
    std::vector<std::string> args = argv, vars = env;
    std::vector<char*> cargv, cenv;
    for (auto& a : args) cargv.push_back(a.data());
    for (auto& e : vars) cenv.push_back(e.data());
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);

    ProcessResult result;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return result;
    if (pid == 0) {
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO: the last holder of the terminal is gone
            result.out.append(buf, static_cast<std::size_t>(n));
        }
        // The deadline is checked after each poll of at most one second, so a run can overrun its
        // limit by about that much before SIGKILL.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    // A death by signal is reported as 128 plus the signal, so SIGKILL gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Returns the 16 hex digits after "is up (run ", or an empty string when the output has none.
std::string runIDOf(const std::string& output) {
    std::smatch m;
    static const std::regex up(R"(is up \(run ([0-9a-f]{16})\))");
    return std::regex_search(output, m, up) ? m[1].str() : "";
}

void SandboxTest::SetUp() {
    static int counter = 0;
    // The counter runs across every test in the process and the pid separates processes, so
    // lc<pid>-<n> stays unique. The name also labels and names every Docker object a test makes.
    name = fmt::format("lc{}-{}", ::getpid(), ++counter);
    dataDir = path("data");
    project = path("project");
    fs::create_directories(project);
    fs::create_directories(path("home/.config"));
    // An inherited DOCKER_HOST is kept; a test may still replace dockerHost after SetUp, and
    // environment then passes the new value on.
    if (const char* host = std::getenv("DOCKER_HOST")) dockerHost = host;
    searchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    ensureProxyImage();
    agentImage();
    upstreamAddress = fmt::format("{}:{}", bridgeGateway(), upstream.port());
}

void SandboxTest::TearDown() {
    // Output and errors are thrown away, so objects that a test never made or already removed are
    // no failure.
    sh(fmt::format("docker rm -f {} {} >/dev/null 2>&1", shellQuote(agent()), shellQuote(proxy())));
    sh(fmt::format("docker network rm {} >/dev/null 2>&1", shellQuote(network())));
    sh(fmt::format("docker volume rm -f boxwarden-home-{} >/dev/null 2>&1", name));
    // A collector ends with its proxy's log; one that a test stopped
    // halfway must not outlive it.
    for (int pid : collectorsOf(name)) ::kill(pid, SIGKILL);
}

std::vector<std::string> SandboxTest::environment() const {
    // This is the whole environment of the child, nothing inherited, so HOME and the config folder
    // point into the test's own directory.
    std::vector<std::string> env = {
        "PATH=" + searchPath,
        "BOXWARDEN_DATA_DIR=" + dataDir,
        "HOME=" + path("home"),
        "XDG_CONFIG_HOME=" + path("home/.config"),
    };
    if (!dockerHost.empty()) env.push_back("DOCKER_HOST=" + dockerHost);
    return env;
}

ProcessResult SandboxTest::run(const std::vector<std::string>& args,
                               const std::vector<std::string>& extraEnv) {
    std::vector<std::string> argv = {BOXWARDEN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = environment();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return runProcess(argv, "", env);
}

std::string SandboxTest::writeDefinition(const Definition& d) {
    std::string script;
    std::istringstream lines(d.script);
    // Each script line is indented eight spaces so that it falls inside the YAML block scalar
    // opened by "- |" under command.
    for (std::string line; std::getline(lines, line);) script += "        " + line + "\n";
    std::string secrets;
    if (!d.secrets.empty())
        secrets = fmt::format("    env: {{secrets: [{}]}}\n", fmt::join(d.secrets, ", "));
    // The upstream address is split at its last colon into the host and the port of the single
    // network grant.
    const auto colon = upstreamAddress.rfind(':');
    const std::string yaml = fmt::format(
        "apiVersion: boxwarden/v1\n"
        "kind: Sandbox\n"
        "metadata: {{name: {}}}\n"
        "spec:\n"
        "  image: {}\n"
        "  agent:\n"
        "    command:\n"
        "      - /bin/sh\n"
        "      - -c\n"
        "      - |\n"
        "{}"
        "    workdir: /work\n"
        "{}"
        "  filesystem:\n"
        "    grants:\n"
        "      - {{hostPath: {}, mountPath: /work, mode: rw, log: \"{}\"}}\n"
        "  network:\n"
        "    default: deny\n"
        "    grants:\n"
        "      - {{host: {}, ports: [{}]}}\n"
        "{}",
        name, d.image.empty() ? agentImage() : d.image, script, secrets, project, d.log,
        upstreamAddress.substr(0, colon), upstreamAddress.substr(colon + 1), d.extra);
    const std::string file = path(name + ".yaml");
    std::ofstream(file) << yaml;
    return file;
}

std::vector<std::string> SandboxTest::labelled(const std::string& kind) const {
    const bool containers = kind == "container";
    // ps -a also lists stopped containers, so a stopped agent still counts; blank output lines are
    // skipped below.
    const Shell got = sh(fmt::format("docker {} --filter label=boxwarden.sandbox={} --format {}",
                                     containers ? "ps -a" : "network ls", name,
                                     containers ? "'{{.Names}}'" : "'{{.Name}}'"));
    std::vector<std::string> names;
    std::istringstream in(got.output);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

}  // namespace boxwarden::testing
