// The agent's only way out is the proxy, names included. Docker engines
// before 26 answer a container's lookups on an internal network by asking
// the host's resolvers, and when the host's resolver is on loopback (a local
// caching resolver, as many desktops run) they ask it from the host itself,
// past every network rule. This test runs a Docker engine of its own whose
// host resolver is one the test listens as, shows that an ordinary
// container on the sandbox's network leaks names to it, and that the agent's
// lookups of outside names never arrive while "proxy" still resolves.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "lifecycle/harness.h"

namespace boxwarden::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// A DNS server that answers nothing and remembers every name asked.
class Resolver {
  public:
    explicit Resolver(const std::string& address) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("resolver: cannot bind " + address + ":53");
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                unsigned char msg[1500];
                const ssize_t n = ::recv(fd_, msg, sizeof msg, 0);
                if (n > 12) record(msg, static_cast<std::size_t>(n));
            }
        });
    }
    ~Resolver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::vector<std::string> asked() const {
        std::lock_guard lock(mu_);
        return names_;
    }

  private:
    // The question's name, labels joined with dots.
    void record(const unsigned char* msg, std::size_t n) {
        std::string name;
        for (std::size_t at = 12; at < n && msg[at] != 0 && at + 1 + msg[at] <= n;
             at += 1 + msg[at]) {
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(msg + at + 1), msg[at]);
        }
        std::lock_guard lock(mu_);
        names_.push_back(name);
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::string> names_;
};

// A Docker engine of this test's own: its own state, socket, bridge and
// address pool (so it never takes a subnet the shared engine uses), and a
// resolv.conf of its own in a private mount namespace, naming `resolver`.
class PrivateDocker {
  public:
    PrivateDocker(const std::string& dir, const std::string& resolver) : dir_(dir) {
        const int pid = ::getpid();
        bridge_ = fmt::format("bwdns{}", pid % 100000);
        const int net = 200 + pid % 50;
        std::ofstream(dir + "/resolv.conf") << "nameserver " << resolver << "\n";
        const Shell link =
            sh(fmt::format("ip link add {0} type bridge && ip addr add 10.{1}.200.1/24 dev {0} && "
                           "ip link set {0} up",
                           bridge_, net));
        if (link.status != 0) throw std::runtime_error("bridge: " + link.output);
        const std::string daemon = fmt::format(
            "mount --bind {0}/resolv.conf /etc/resolv.conf && exec dockerd --data-root {0}/data "
            "--exec-root {0}/exec --pidfile {0}/pid --host unix://{0}/sock --bridge {1} "
            "--iptables=false --ip-masq=false --default-address-pool base=10.{2}.0.0/17,size=24 "
            "--containerd-namespace bw{3} --containerd-plugins-namespace bwp{3}",
            dir, bridge_, net, pid);
        sh(fmt::format("unshare --mount --propagation private sh -c {} >{}/log 2>&1 &",
                       shellQuote(daemon), dir));
        host_ = "unix://" + dir + "/sock";
        const bool up = eventually(
            [&] {
                return sh(fmt::format("DOCKER_HOST={} docker version >/dev/null", host_)).status ==
                       0;
            },
            60s);
        if (!up) throw std::runtime_error("private dockerd did not start: " + log());
    }
    ~PrivateDocker() {
        const Shell pid = sh("cat " + dir_ + "/pid");
        if (pid.status == 0) {
            const int daemon = std::stoi(pid.output);
            ::kill(daemon, SIGTERM);
            eventually([&] { return ::kill(daemon, 0) != 0; }, 30s);
        }
        sh("ip link del " + bridge_);
    }

    const std::string& host() const { return host_; }
    std::string docker(const std::string& args) const {
        return fmt::format("DOCKER_HOST={} docker {}", host_, args);
    }
    std::string log() const { return sh("tail -20 " + dir_ + "/log").output; }

  private:
    std::string dir_;
    std::string bridge_;
    std::string host_;
};

class DnsTest : public SandboxTest {};

TEST_F(DnsTest, AgentLooksUpOnlyTheProxy) {
    const int pid = ::getpid();
    const std::string resolverAddress = fmt::format("127.77.{}.{}", pid / 254 % 256, 1 + pid % 254);
    Resolver resolver(resolverAddress);
    TempDir state;
    PrivateDocker engine(state.path(), resolverAddress);
    dockerHost = engine.host();
    ensureProxyImage(dockerHost);
    buildBusyboxImage(agentImage(), dockerHost);

    const std::string outside = fmt::format("outside-{}.example", pid);
    const std::string file =
        writeDefinition({.script = fmt::format("nslookup proxy > /work/proxy.txt 2>&1\n"
                                               "nslookup {} > /work/outside.txt 2>&1\n"
                                               "touch /work/done\n"
                                               "sleep 600",
                                               outside)});
    const auto ran = run({"run", "-d", "-f", file});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err << engine.log();
    ASSERT_TRUE(eventually([&] { return fs::exists(project + "/done"); }, 90s)) << engine.log();

    // The engine leaks an ordinary container's lookups to the host's resolver:
    // what the agent is kept from.
    const std::string control = fmt::format("control-{}.example", pid);
    sh(engine.docker(
        fmt::format("run --rm --network {} {} nslookup {}", network(), agentImage(), control)));
    EXPECT_TRUE(eventually([&] { return !resolver.asked().empty(); }, 10s))
        << "the engine under test does not ask the test's resolver; nothing is shown";
    EXPECT_THAT(resolver.asked(), Contains(control));

    const auto asked = resolver.asked();
    EXPECT_THAT(asked, Not(Contains(outside)));
    const std::string proxyAnswer = sh("cat " + shellQuote(project + "/proxy.txt")).output;
    EXPECT_THAT(proxyAnswer, HasSubstr("Name:\tproxy")) << proxyAnswer;
    EXPECT_THAT(proxyAnswer, HasSubstr("Address: 10.")) << proxyAnswer;

    EXPECT_EQ(run({"stop", name}).status, 0);
    sh(engine.docker("rm -f " + agent()));
}

}  // namespace
}  // namespace boxwarden::testing
