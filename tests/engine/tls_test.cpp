// TLS to the daemon as Docker's variables ask for it: the daemon's
// certificate checked against DOCKER_CERT_PATH/ca.pem and the host name when
// DOCKER_TLS_VERIFY is set, the client's certificate shown to the daemon.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "docker_fixture.h"
#include "engine/client.h"
#include "forwarder.h"
#include "test_pki.h"

namespace boxwarden::engine {
namespace {

TEST(TlsTest, DaemonCertificateIsCheckedAsDockerSays) {
    testing::TestPki pki;
    struct Case {
        std::string what;
        std::string server;    // the daemon's certificate
        std::string certPath;  // the client's DOCKER_CERT_PATH
        bool verify;           // DOCKER_TLS_VERIFY set
        std::string error;     // "" for success, else a part of the message
    };
    const Case cases[] = {
        {"trusted", "server", "client", true, ""},
        {"unknown CA", "stranger", "client", true, "certificate verify failed"},
        {"other name", "wrongname", "client", true, "certificate verify failed"},
        // Without DOCKER_TLS_VERIFY docker encrypts but takes any certificate.
        {"unknown CA, not verifying", "stranger", "client", false, ""},
        {"no client certificate", "server", "nocert", true, "GET /_ping: "},
    };
    for (const Case& c : cases) {
        testing::TlsServerFiles files{pki.file(c.server + ".pem"), pki.file(c.server + "-key.pem"),
                                      pki.file("ca.pem")};
        testing::Forwarder forwarder(testing::Forwarder::Mode::forward, testing::daemonSocket(),
                                     &files);
        std::string host = fmt::format("tcp://127.0.0.1:{}", forwarder.port());
        auto config = configFromEnv([&](std::string_view name) -> std::optional<std::string> {
            if (name == "DOCKER_HOST") return host;
            if (name == "DOCKER_CERT_PATH") return pki.certPath(c.certPath);
            if (name == "DOCKER_TLS_VERIFY" && c.verify) return "1";
            return std::nullopt;
        });
        ASSERT_TRUE(config) << c.what;
        auto client = NewClient(*config);
        ASSERT_TRUE(client) << c.what << ": " << client.error().message();
        auto pinged = (*client)->Ping(Context::background());
        if (c.error.empty()) {
            EXPECT_TRUE(pinged) << c.what << ": " << pinged.error().message();
        } else {
            ASSERT_FALSE(pinged) << c.what;
            EXPECT_NE(pinged.error().message().find(c.error), std::string::npos)
                << c.what << ": " << pinged.error().message();
        }
    }
}

TEST(TlsTest, DockerContextReachesTheDaemon) {
    // A context made by the docker program, with its own copies of the TLS
    // files, is all the client needs.
    testing::TestPki pki;
    testing::TempDir dockerConfig;
    testing::TlsServerFiles files{pki.file("server.pem"), pki.file("server-key.pem"),
                                  pki.file("ca.pem")};
    testing::Forwarder forwarder(testing::Forwarder::Mode::forward, testing::daemonSocket(),
                                 &files);
    const std::string client = pki.certPath("client");
    auto made = testing::sh(fmt::format(
        "DOCKER_CONFIG={} docker context create tlsctx --docker "
        "host=tcp://127.0.0.1:{},ca={}/ca.pem,cert={}/cert.pem,key={}/key.pem",
        testing::shellQuote(dockerConfig.path()), forwarder.port(), client, client, client));
    ASSERT_EQ(made.status, 0) << made.output;
    auto config = configFromEnv([&](std::string_view name) -> std::optional<std::string> {
        if (name == "DOCKER_CONFIG") return dockerConfig.path();
        if (name == "DOCKER_CONTEXT") return "tlsctx";
        return std::nullopt;
    });
    ASSERT_TRUE(config) << config.error().message();
    auto pinged = testing::mustClient(*config)->Ping(Context::background());
    EXPECT_TRUE(pinged) << pinged.error().message();
    EXPECT_GE(forwarder.accepted(), 1);
}

}  // namespace
}  // namespace boxwarden::engine
