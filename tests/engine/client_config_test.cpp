// Reading Docker's client variables and choosing the API version: no daemon needed.
#include <gtest/gtest.h>

#include <map>

#include "engine/client.h"
#include "engine/client_config.h"

namespace boxwarden::engine {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

Result<ClientConfig> fromEnv(const Env& env) {
    return configFromEnv([&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

TEST(ClientConfigTest, DockerHostForms) {
    using P = ClientConfig::Proto;
    struct Case {
        Env env;
        P proto;
        std::string socketPath, address, port, basePath;
        bool tls, verify;
    };
    const Case cases[] = {
        {{}, P::unix, "/var/run/docker.sock", "", "", "", false, false},
        {{{"DOCKER_HOST", ""}}, P::unix, "/var/run/docker.sock", "", "", "", false, false},
        {{{"DOCKER_HOST", "unix:///run/user/1000/docker.sock"}}, P::unix, "/run/user/1000/docker.sock", "", "", "", false, false},
        {{{"DOCKER_HOST", "tcp://10.0.0.5:2375"}}, P::tcp, "", "10.0.0.5", "2375", "", false, false},
        {{{"DOCKER_HOST", "tcp://docker.example:4243/base/"}}, P::tcp, "", "docker.example", "4243", "/base", false, false},
        {{{"DOCKER_HOST", "tcp://[::1]:2375"}}, P::tcp, "", "::1", "2375", "", false, false},
        {{{"DOCKER_HOST", "tcp://[::1]"}}, P::tcp, "", "::1", "2375", "", false, false},
        {{{"DOCKER_HOST", "tcp://:2375"}}, P::tcp, "", "127.0.0.1", "2375", "", false, false},
        // Without a port the daemon's usual one, which depends on TLS.
        {{{"DOCKER_HOST", "tcp://docker.example"}}, P::tcp, "", "docker.example", "2375", "", false, false},
        {{{"DOCKER_HOST", "tcp://docker.example"}, {"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", "/certs"}},
         P::tcp, "", "docker.example", "2376", "", true, true},
        // A certificate folder alone means TLS without checking the daemon, as with docker.
        {{{"DOCKER_HOST", "tcp://h:1"}, {"DOCKER_CERT_PATH", "/certs"}}, P::tcp, "", "h", "1", "", true, false},
        {{{"DOCKER_HOST", "tcp://h:1"}, {"DOCKER_CERT_PATH", "/certs"}, {"DOCKER_TLS_VERIFY", ""}}, P::tcp, "", "h", "1", "", true, false},
        // TLS settings do not apply to a unix socket.
        {{{"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", "/certs"}}, P::unix, "/var/run/docker.sock", "", "", "", false, false},
    };
    for (const Case& c : cases) {
        auto config = fromEnv(c.env);
        std::string host = c.env.contains("DOCKER_HOST") ? c.env.at("DOCKER_HOST") : "(unset)";
        ASSERT_TRUE(config) << host << ": " << config.error().message();
        EXPECT_EQ(config->proto, c.proto) << host;
        EXPECT_EQ(config->socketPath, c.socketPath) << host;
        EXPECT_EQ(config->address, c.address) << host;
        EXPECT_EQ(config->port, c.port) << host;
        EXPECT_EQ(config->basePath, c.basePath) << host;
        EXPECT_EQ(config->tls, c.tls) << host;
        EXPECT_EQ(config->tlsVerify, c.verify) << host;
    }
}

TEST(ClientConfigTest, TlsVerifyWithoutCertPathUsesHomeDocker) {
    auto config = fromEnv({{"DOCKER_HOST", "tcp://h:2376"}, {"DOCKER_TLS_VERIFY", "1"}, {"HOME", "/home/u"}});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->certPath, "/home/u/.docker");
}

TEST(ClientConfigTest, RejectsWhatItCannotReach) {
    const std::pair<Env, std::string> cases[] = {
        {{{"DOCKER_HOST", "ssh://user@host"}}, "unsupported DOCKER_HOST \"ssh://user@host\" (use unix:// or tcp://)"},
        {{{"DOCKER_HOST", "/var/run/docker.sock"}}, "unsupported DOCKER_HOST \"/var/run/docker.sock\" (use unix:// or tcp://)"},
        {{{"DOCKER_HOST", "unix://"}}, "invalid DOCKER_HOST \"unix://\": no socket path"},
        {{{"DOCKER_HOST", "tcp://h:"}}, "invalid DOCKER_HOST \"tcp://h:\": empty port"},
        {{{"DOCKER_HOST", "tcp://h:99999"}}, "invalid DOCKER_HOST \"tcp://h:99999\": invalid port \"99999\""},
        {{{"DOCKER_HOST", "tcp://h:x1"}}, "invalid DOCKER_HOST \"tcp://h:x1\": invalid port \"x1\""},
        {{{"DOCKER_HOST", "tcp://::1:2375"}}, "invalid DOCKER_HOST \"tcp://::1:2375\": an IPv6 address needs brackets"},
        {{{"DOCKER_HOST", "tcp://[::1"}}, "invalid DOCKER_HOST \"tcp://[::1\": missing \"]\" after the IPv6 address"},
        // The version lands in every request path.
        {{{"DOCKER_API_VERSION", "1.41/../x"}}, "invalid DOCKER_API_VERSION \"1.41/../x\""},
        {{{"DOCKER_API_VERSION", "v1.41"}}, "invalid DOCKER_API_VERSION \"v1.41\""},
    };
    for (const auto& [env, message] : cases) {
        auto config = fromEnv(env);
        ASSERT_FALSE(config) << message;
        EXPECT_EQ(config.error().message(), message);
    }
}

TEST(NegotiateVersionTest, TakesTheOlderVersionNumberByNumber) {
    struct Case {
        std::string_view ours, daemon, want;
    };
    const Case cases[] = {
        {"1.41", "1.41", "1.41"},
        {"1.41", "1.43", "1.41"},
        {"1.41", "1.40", "1.40"},
        {"1.41", "1.9", "1.9"},    // not a string comparison
        {"1.41", "1.100", "1.41"},
        {"1.41", "2.0", "1.41"},
        {"1.41", "", "1.24"},      // a daemon from before negotiation
    };
    for (const Case& c : cases) {
        EXPECT_EQ(negotiateVersion(c.ours, c.daemon), c.want) << c.daemon;
    }
}

}  // namespace
}  // namespace boxwarden::engine
