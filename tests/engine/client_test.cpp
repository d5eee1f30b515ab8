// The Docker client against the real daemon, reached over its unix socket,
// over plain TCP and over TLS (the last two through loopback forwarders).
#include "engine/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "docker_fixture.h"
#include "engine/multiplexed.h"
#include "forwarder.h"
#include "loopback.h"
#include "test_pki.h"

namespace boxwarden::engine {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::Forwarder;
using testing::mustClient;
using testing::sh;
using testing::TestContainer;

// The daemon of this process's environment, with its version negotiated.
ClientConfig localConfig() {
    // Throws rather than returning a Result, because it is called in SetUp and in initialisers.
    // Clearing apiVersion makes the client negotiate even when DOCKER_API_VERSION is set in the
    // environment.
    auto config = configFromEnv();
    if (!config) throw std::runtime_error(config.error().message());
    config->apiVersion.clear();
    return *config;
}

ClientConfig tcpConfig(int port) {
    // Fills both the host string, which the error messages quote (see UnreachableDaemonSaysWhere),
    // and the parsed address and port. TLS stays off.
    ClientConfig config;
    config.host = fmt::format("tcp://127.0.0.1:{}", port);
    config.proto = ClientConfig::Proto::tcp;
    config.address = "127.0.0.1";
    config.port = std::to_string(port);
    return config;
}

// Asks the docker program for the daemon's API version and strips trailing newlines, so it can be
// passed to negotiateVersion.
std::string daemonAPIVersion() {
    auto version = sh("docker version --format '{{.Server.APIVersion}}'");
    while (!version.output.empty() && version.output.back() == '\n') version.output.pop_back();
    return version.output;
}

// How the daemon is reached: "unix" (its socket), "tcp" or "tls".
class ClientTransportTest : public ::testing::TestWithParam<std::string> {
  protected:
    static void SetUpTestSuite() { pki = new testing::TestPki; }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }

    // "unix" talks to the daemon directly. The other modes put a forwarder on a loopback port in
    // front of the daemon's socket, handing it server certificate files only for "tls".
    void SetUp() override {
        config = localConfig();
        if (GetParam() == "unix") return;
        testing::TlsServerFiles files{pki->file("server.pem"), pki->file("server-key.pem"),
                                      pki->file("ca.pem")};
        forwarder = std::make_unique<Forwarder>(Forwarder::Mode::forward, testing::daemonSocket(),
                                                GetParam() == "tls" ? &files : nullptr);
        config = tcpConfig(forwarder->port());
        if (GetParam() == "tls") {
            // The client verifies the forwarder's certificate and presents the client certificate
            // from the test PKI.
            config.tls = config.tlsVerify = true;
            config.certPath = pki->certPath("client");
        }
    }

    static inline testing::TestPki* pki = nullptr;
    ClientConfig config;
    // Stays null for "unix", which the ping test checks before reading its counter.
    std::unique_ptr<Forwarder> forwarder;
};

TEST_P(ClientTransportTest, PingNegotiatesTheOlderVersion) {
    auto client = mustClient(config);
    auto ctx = Context::background();
    ASSERT_TRUE(client->Ping(ctx)) << client->Ping(ctx).error().message();
    auto version = client->apiVersion(ctx);
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, negotiateVersion(kClientAPIVersion, daemonAPIVersion()));
    if (forwarder) {
        // At least one accepted connection shows the request really went through the forwarder,
        // rather than by some other route.
        EXPECT_GE(forwarder->accepted(), 1);
    }
}

TEST_P(ClientTransportTest, InspectReadsARunningContainer) {
    // A label value holding a space checks that label values are decoded whole.
    TestContainer container("boxwarden-" + testing::uniqueName("inspect"), "run -d", "",
                            "--label boxwarden.sandbox=inspect --label 'boxwarden.note=a b'");
    auto client = mustClient(config);
    auto info = client->ContainerInspect(Context::background(), container.name());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->id, container.id());
    // The daemon reports container names with a leading slash.
    EXPECT_EQ(info->name, "/" + container.name());
    EXPECT_EQ(info->image, testing::testImage());
    EXPECT_EQ(info->labels.at("boxwarden.sandbox"), "inspect");
    EXPECT_EQ(info->labels.at("boxwarden.note"), "a b");
    ASSERT_TRUE(info->state);
    EXPECT_TRUE(info->state->running);
    EXPECT_EQ(info->state->status, "running");

    // The ID serves as well as the name.
    auto byId = client->ContainerInspect(Context::background(), container.id());
    ASSERT_TRUE(byId) << byId.error().message();
    EXPECT_EQ(byId->name, info->name);
}

TEST_P(ClientTransportTest, MissingContainerIsNotFound) {
    auto client = mustClient(config);
    // Names that would change the request if they were not escaped.
    const std::string names[] = {"boxwarden-" + testing::uniqueName("absent"), "absent?all=1",
                                 "absent#x", "a b"};
    for (const std::string& name : names) {
        auto info = client->ContainerInspect(Context::background(), name);
        ASSERT_FALSE(info) << name;
        EXPECT_TRUE(is(info.error(), ErrNotFound)) << info.error().message();
        EXPECT_EQ(info.error().message(), "error response from daemon: No such container: " + name);
    }
}

TEST_P(ClientTransportTest, LogsFollowAWritingContainerUntilItStops) {
    // One line now, on both streams; then a wait that only the stop ends.
    TestContainer container(
        "boxwarden-" + testing::uniqueName("logs"), "run -d --init",
        "/bin/busybox sh -c 'echo first; echo noise >&2; exec /bin/busybox sleep 600'");
    auto client = mustClient(config);
    auto logs =
        client->ContainerLogs(Context::background(), container.name(), LogsOptions{.follow = true});
    ASSERT_TRUE(logs) << logs.error().message();
    // Unwraps the daemon's framed stream, so read yields payload bytes only.
    MultiplexedReader reader(**logs);

    // The first line comes while the container still runs.
    std::string got;
    char buf[4096];
    // Reads until a newline arrives; reads may return fewer bytes than one line.
    while (got.find('\n') == std::string::npos) {
        auto n = reader.read(buf);
        ASSERT_TRUE(n) << n.error().message();
        ASSERT_GT(*n, 0u) << "the log ended while the container runs";
        got.append(buf, *n);
    }
    EXPECT_EQ(got, "first\n");

    // Stopping the container ends the stream, with nothing more on it.
    auto stopper = std::async(std::launch::async,
                              [&] { return sh("docker stop -t 1 " + container.name()).status; });
    for (;;) {
        auto n = reader.read(buf);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        got.append(buf, *n);
    }
    // Nothing arrives after the first line, not even the stderr line, before the stream ends.
    EXPECT_EQ(got, "first\n");
    EXPECT_EQ(stopper.get(), 0);
}

// The parameter string becomes the test-name suffix, for example
// Via/ClientTransportTest.PingNegotiatesTheOlderVersion/tls.
INSTANTIATE_TEST_SUITE_P(Via, ClientTransportTest, ::testing::Values("unix", "tcp", "tls"),
                         [](const auto& info) { return info.param; });

TEST(ClientTest, FixedVersionIsUsedAsGiven) {
    struct Case {
        std::string version;
        std::string error;  // "" for success
    };
    const Case cases[] = {
        {"1.40", ""},
        {"1.11",
         "error response from daemon: client version 1.11 is too old. Minimum supported API "
         "version is"},
    };
    // A fixed version is reported as given, with no negotiation. 1.40 is served, so the lookup
    // fails only as not found. The daemon refuses 1.11, so the message is compared by its prefix,
    // since the stated minimum depends on the daemon.
    for (const Case& c : cases) {
        ClientConfig config = localConfig();
        config.apiVersion = c.version;
        auto client = mustClient(config);
        auto version = client->apiVersion(Context::background());
        ASSERT_TRUE(version);
        EXPECT_EQ(*version, c.version);
        auto info = client->ContainerInspect(Context::background(),
                                             "boxwarden-" + testing::uniqueName("fixed"));
        ASSERT_FALSE(info);
        if (c.error.empty()) {
            EXPECT_TRUE(is(info.error(), ErrNotFound)) << info.error().message();
        } else {
            EXPECT_FALSE(is(info.error(), ErrNotFound));
            EXPECT_TRUE(info.error().message().starts_with(c.error)) << info.error().message();
        }
    }
}

TEST(ClientTest, UnreachableDaemonSaysWhere) {
    // A port that was free a moment ago: nothing listens there.
    int closedPort = [] {
        // The probe holds a free loopback port and releases it when destroyed at the end of the
        // lambda, so nothing listens on it afterwards.
        Forwarder probe(Forwarder::Mode::silent, "");
        return probe.port();
    }();
    ClientConfig missingSocket;
    missingSocket.host = "unix:///nonexistent/docker.sock";
    missingSocket.socketPath = "/nonexistent/docker.sock";
    const std::pair<ClientConfig, std::string> cases[] = {
        {missingSocket,
         "cannot connect to the Docker daemon at unix:///nonexistent/docker.sock: no such file or "
         "directory"},
        {tcpConfig(closedPort),
         fmt::format(
             "cannot connect to the Docker daemon at tcp://127.0.0.1:{}: connection refused",
             closedPort)},
    };
    // Each failure message names the configured host string, followed by the system error text.
    for (const auto& [config, message] : cases) {
        auto client = mustClient(config);
        auto pinged = client->Ping(Context::background());
        ASSERT_FALSE(pinged) << message;
        EXPECT_EQ(pinged.error().message(), message);
        // The version stays open, and an API call reports the same failure.
        auto info = client->ContainerInspect(Context::background(), "x");
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().message(), message);
    }
}

TEST(ClientTest, EndingContextStopsAHangingRequest) {
    struct Case {
        std::string what;
        std::string version;  // "" makes the request wait in the version negotiation
        bool byDeadline;
    };
    const Case cases[] = {
        {"negotiation, deadline", "", true},
        {"inspect, deadline", "1.41", true},
        {"inspect, cancel", "1.41", false},
    };
    for (const Case& c : cases) {
        Forwarder silent(Forwarder::Mode::silent, "");
        ClientConfig config = tcpConfig(silent.port());
        config.apiVersion = c.version;
        auto client = mustClient(config);

        // The silent forwarder accepts connections but never answers, so only the deadline or the
        // cancel can end the call.
        auto [ctx, cancel] = c.byDeadline ? withTimeout(Context::background(), 300ms)
                                          : withCancel(Context::background());
        auto call = std::async(std::launch::async,
                               [&, ctx = ctx] { return client->ContainerInspect(ctx, "x"); });
        if (!c.byDeadline) {
            // Cancel only once the request is in flight.
            for (int i = 0; i < 600 && silent.accepted() == 0; ++i)
                std::this_thread::sleep_for(50ms);
            cancel();
        }
        // Bounding the wait makes a hang fail the test instead of blocking it.
        ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << c.what << ": still waiting";
        auto info = call.get();
        cancel();
        ASSERT_FALSE(info) << c.what;
        EXPECT_TRUE(is(info.error(), c.byDeadline ? ErrDeadlineExceeded : ErrCanceled))
            << c.what << ": " << info.error().message();
        // The request had reached the server: it was stopped in flight.
        for (int i = 0; i < 600 && silent.accepted() == 0; ++i) std::this_thread::sleep_for(50ms);
        // Exactly one connection: the ended call did not retry or open another.
        EXPECT_EQ(silent.accepted(), 1) << c.what;
    }
}

// Answers every request with one fixed reply, then closes the connection.
class CannedDaemon final : public testing::LoopbackServer {
  public:
    // The server starts in the constructor and stops in the destructor, so each case's daemon
    // lives only inside its loop iteration.
    explicit CannedDaemon(std::string reply) : reply_(std::move(reply)) { start(); }
    ~CannedDaemon() override { stop(); }

  private:
    // Reads only up to the end of the headers and ignores any body; if the client closes first,
    // nothing is sent. MSG_NOSIGNAL makes a write to a closed peer return an error instead of
    // raising SIGPIPE in the test process.
    void serve(int client) override {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(client, buf, sizeof buf);
            if (n <= 0) return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
    std::string reply_;
};

TEST(ClientTest, DaemonAnswersThatAreNotWhatTheyShouldBe) {
    struct Case {
        std::string what;
        std::string reply;
        std::string error;  // of an inspection
    };
    // Per these rows, a plain-text body is trimmed. An empty body falls back to the status line,
    // and a JSON body gives its "message" field. A body shorter than its Content-Length is a
    // partial message naming method and path. A 200 whose body is not a JSON object is refused by
    // the inspection.
    const Case cases[] = {
        {"a refusal in plain text",
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 19\r\n\r\n  storage is full\n  ",
         "error response from daemon: storage is full"},
        {"a refusal without a body",
         "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
         "error response from daemon: 503 Service Unavailable"},
        {"a conflict in JSON",
         "HTTP/1.1 409 Conflict\r\nContent-Length: 26\r\n\r\n{\"message\":\"name in use\"}\n",
         "error response from daemon: name in use"},
        {"an answer cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"Id\":",
         "GET /v1.41/containers/x/json: read response: partial message"},
        {"not JSON", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         "inspect container \"x\": the daemon's answer is not a JSON object"},
    };
    for (const Case& c : cases) {
        CannedDaemon daemon(c.reply);
        ClientConfig config = tcpConfig(daemon.port());
        // A fixed version skips negotiation, so the one request the canned daemon answers is the
        // inspection itself.
        config.apiVersion = "1.41";
        auto info = mustClient(config)->ContainerInspect(Context::background(), "x");
        ASSERT_FALSE(info) << c.what;
        EXPECT_EQ(info.error().message(), c.error) << c.what;
    }

    // A followed log whose connection ends inside a chunk: the reader is told.
    CannedDaemon daemon(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
        "chunked\r\n\r\nd\r\n\x01\0\0\0\0\0\0\x05hello\r\n20\r\n"
        "\x01\0\0"s);  // the frame's bytes hold NULs
    ClientConfig config = tcpConfig(daemon.port());
    config.apiVersion = "1.41";
    auto client = mustClient(config);
    auto logs = client->ContainerLogs(Context::background(), "x", LogsOptions{.follow = true});
    ASSERT_TRUE(logs) << logs.error().message();
    MultiplexedReader reader(**logs);
    char buf[64];
    // The first chunk's size "d" is 13 bytes, one whole frame whose payload the reader returns as
    // "hello".
    auto first = reader.read(buf);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(std::string(buf, *first), "hello");
    // The next chunk declares 0x20 = 32 bytes, but the connection closes after three of them. The
    // read fails with the logs URL, showing stdout only and follow.
    auto cut = reader.read(buf);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(),
              "GET /v1.41/containers/x/logs?stdout=1&stderr=0&follow=1: read response: partial "
              "message");
}

TEST(ClientTest, EndedContextSendsNothing) {
    Forwarder silent(Forwarder::Mode::silent, "");
    ClientConfig config = tcpConfig(silent.port());
    auto client = mustClient(config);
    auto [ctx, cancel] = withCancel(Context::background());
    // The context is cancelled before any call is made.
    cancel();
    auto pinged = client->Ping(ctx);
    ASSERT_FALSE(pinged);
    EXPECT_TRUE(is(pinged.error(), ErrCanceled));
    // Zero accepted connections: an already-ended context fails before anything is dialled.
    EXPECT_EQ(silent.accepted(), 0);
}

TEST(ClientTest, ClosedClientRefusesCalls) {
    auto client = mustClient(localConfig());
    // After Close, every call fails with a fixed message instead of reaching the daemon.
    client->Close();
    auto pinged = client->Ping(Context::background());
    ASSERT_FALSE(pinged);
    EXPECT_EQ(pinged.error().message(), "the Docker client is closed");
}

}  // namespace
}  // namespace boxwarden::engine
