// Reading Docker's client variables and choosing the API version: no daemon needed.
#include "engine/client_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "engine/client.h"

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

// The configuration in one line: "unix PATH" or "tcp HOST PORT [BASE] [tls [verify]]".
std::string summary(const ClientConfig& c) {
    if (c.proto == ClientConfig::Proto::unix) return "unix " + c.socketPath;
    std::string s = fmt::format("tcp {} {}", c.address, c.port);
    if (!c.basePath.empty()) s += " " + c.basePath;
    if (c.tls) s += c.tlsVerify ? " tls verify" : " tls";
    return s;
}

TEST(ClientConfigTest, DockerHostForms) {
    const std::pair<Env, std::string> cases[] = {
        {{}, "unix /var/run/docker.sock"},
        {{{"DOCKER_HOST", ""}}, "unix /var/run/docker.sock"},
        {{{"DOCKER_HOST", "unix:///run/user/1000/docker.sock"}}, "unix /run/user/1000/docker.sock"},
        {{{"DOCKER_HOST", "tcp://10.0.0.5:2375"}}, "tcp 10.0.0.5 2375"},
        {{{"DOCKER_HOST", "tcp://docker.example:4243/base/"}}, "tcp docker.example 4243 /base"},
        {{{"DOCKER_HOST", "tcp://[::1]:2375"}}, "tcp ::1 2375"},
        {{{"DOCKER_HOST", "tcp://[::1]"}}, "tcp ::1 2375"},
        {{{"DOCKER_HOST", "tcp://:2375"}}, "tcp 127.0.0.1 2375"},
        // Without a port the daemon's usual one, which depends on TLS.
        {{{"DOCKER_HOST", "tcp://docker.example"}}, "tcp docker.example 2375"},
        {{{"DOCKER_HOST", "tcp://h"}, {"DOCKER_TLS_VERIFY", "1"}}, "tcp h 2376 tls verify"},
        // A certificate folder alone means TLS without checking the daemon, as with docker.
        {{{"DOCKER_HOST", "tcp://h:1"}, {"DOCKER_CERT_PATH", "/c"}}, "tcp h 1 tls"},
        {{{"DOCKER_HOST", "tcp://h:1"}, {"DOCKER_CERT_PATH", "/c"}, {"DOCKER_TLS_VERIFY", ""}},
         "tcp h 1 tls"},
        // TLS settings do not apply to a unix socket.
        {{{"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", "/c"}}, "unix /var/run/docker.sock"},
    };
    for (const auto& [env, want] : cases) {
        auto config = fromEnv(env);
        ASSERT_TRUE(config) << want << ": " << config.error().message();
        EXPECT_EQ(summary(*config), want);
    }
}

TEST(ClientConfigTest, TlsVerifyWithoutCertPathUsesHomeDocker) {
    auto config =
        fromEnv({{"DOCKER_HOST", "tcp://h:2376"}, {"DOCKER_TLS_VERIFY", "1"}, {"HOME", "/home/u"}});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->certPath, "/home/u/.docker");
}

TEST(ClientConfigTest, RejectsWhatItCannotReach) {
    const std::pair<Env, std::string> cases[] = {
        {{{"DOCKER_HOST", "ssh://user@host"}},
         "unsupported DOCKER_HOST \"ssh://user@host\" (use unix:// or tcp://)"},
        {{{"DOCKER_HOST", "/var/run/docker.sock"}},
         "unsupported DOCKER_HOST \"/var/run/docker.sock\" (use unix:// or tcp://)"},
        {{{"DOCKER_HOST", "unix://"}}, "invalid DOCKER_HOST \"unix://\": no socket path"},
        {{{"DOCKER_HOST", "tcp://h:"}}, "invalid DOCKER_HOST \"tcp://h:\": empty port"},
        {{{"DOCKER_HOST", "tcp://h:99999"}},
         "invalid DOCKER_HOST \"tcp://h:99999\": invalid port \"99999\""},
        {{{"DOCKER_HOST", "tcp://h:x1"}},
         "invalid DOCKER_HOST \"tcp://h:x1\": invalid port \"x1\""},
        {{{"DOCKER_HOST", "tcp://::1:2375"}},
         "invalid DOCKER_HOST \"tcp://::1:2375\": an IPv6 address needs brackets"},
        {{{"DOCKER_HOST", "tcp://[::1"}},
         "invalid DOCKER_HOST \"tcp://[::1\": missing \"]\" after the IPv6 address"},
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
        {"1.41", "1.41", "1.41"},  {"1.41", "1.43", "1.41"},
        {"1.41", "1.40", "1.40"},  {"1.41", "1.9", "1.9"},  // not a string comparison
        {"1.41", "1.100", "1.41"}, {"1.41", "2.0", "1.41"},
        {"1.41", "", "1.24"},  // a daemon from before negotiation
    };
    for (const Case& c : cases) {
        EXPECT_EQ(negotiateVersion(c.ours, c.daemon), c.want) << c.daemon;
    }
}

}  // namespace
}  // namespace boxwarden::engine
