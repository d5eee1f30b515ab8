// Reading Docker's client variables and choosing the API version: no daemon needed.
#include "engine/client_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "docker_fixture.h"
#include "engine/client.h"
#include "test_pki.h"

namespace boxwarden::engine {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// Adapts the map into the lookup callback. A missing name gives nullopt, which is distinct from a
// present empty value. std::less<> lets find take the string_view without building a std::string.
Result<ClientConfig> fromEnv(const Env& env) {
    return configFromEnv([&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// The configuration in one line: "unix PATH" or "tcp HOST PORT [BASE] [tls [verify]]".
std::string summary(const ClientConfig& c) {
    // A unix endpoint is summarised by its socket path alone; TLS fields are not shown.
    if (c.proto == ClientConfig::Proto::unix) return "unix " + c.socketPath;
    std::string s = fmt::format("tcp {} {}", c.address, c.port);
    if (!c.basePath.empty()) s += " " + c.basePath;
    if (c.tls) s += c.tlsVerify ? " tls verify" : " tls";
    return s;
}

TEST(ClientConfigTest, DockerHostForms) {
    // Per these rows, an empty DOCKER_HOST acts as unset. IPv6 brackets are stripped, and an empty
    // host becomes 127.0.0.1. A missing port is 2375, or 2376 when DOCKER_TLS_VERIFY is set. An
    // empty DOCKER_TLS_VERIFY counts as unset.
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
        // ASSERT rather than EXPECT, because summary() below dereferences the config; the expected
        // form names the failing row.
        ASSERT_TRUE(config) << want << ": " << config.error().message();
        EXPECT_EQ(summary(*config), want);
    }
}

TEST(ClientConfigTest, TlsVerifyWithoutCertPathUsesHomeDocker) {
    auto config =
        fromEnv({{"DOCKER_HOST", "tcp://h:2376"}, {"DOCKER_TLS_VERIFY", "1"}, {"HOME", "/home/u"}});
    ASSERT_TRUE(config);
    // Verifying without DOCKER_CERT_PATH takes the certificates from HOME/.docker.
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

// Contexts as the docker program writes them (`docker context create`).
class DockerContextTest : public ::testing::Test {
  protected:
    // Builds the contexts once per suite with the docker program, inside a private temporary
    // DOCKER_CONFIG, so the user's own contexts are never touched. The fixture objects are heap
    // pointers because they must live across all tests until TearDownTestSuite.
    static void SetUpTestSuite() {
        pki = new testing::TestPki;
        config = new testing::TempDir;
        const std::string tls = pki->certPath("client");
        // Covers a unix context, tcp with a CA and a client certificate, a client certificate
        // without a CA, skipped verification, and an ssh host.
        const std::string contexts[][2] = {
            {"rootless", "host=unix:///run/user/1000/docker.sock"},
            {"remote",
             fmt::format(
                 "host=tcp://127.0.0.1:2376,ca={0}/ca.pem,cert={0}/cert.pem,key={0}/key.pem", tls)},
            {"certonly",
             fmt::format("host=tcp://d.example,cert={0}/cert.pem,key={0}/key.pem", tls)},
            {"skip", "host=tcp://h:1,skip-tls-verify=true"},
            {"overssh", "host=ssh://user@h"},
        };
        for (const auto& [name, endpoint] : contexts) {
            // Name and endpoint are each quoted as one shell word; the endpoints hold commas and
            // equals signs.
            auto made =
                docker(fmt::format("context create {} --docker {}", testing::shellQuote(name),
                                   testing::shellQuote(endpoint)));
            // Throwing here fails the suite's setup, so no test runs against half-made contexts.
            if (made.status != 0) throw std::runtime_error("docker context create: " + made.output);
        }
    }
    static void TearDownTestSuite() {
        delete config;
        delete pki;
    }

    // Every docker command pins DOCKER_CONFIG to the suite's folder, so context create and context
    // use both write there.
    static testing::Shell docker(const std::string& args) {
        return testing::sh(
            fmt::format("DOCKER_CONFIG={} docker {}", testing::shellQuote(config->path()), args));
    }

    // A context's folder name: the SHA-256 of its name.
    static std::string folder(const std::string& name) {
        // printf %s adds no trailing newline, which would change the digest; the first 64
        // characters of sha256sum's output are the hex digest.
        return testing::sh("printf %s " + testing::shellQuote(name) + " | sha256sum")
            .output.substr(0, 64);
    }
    // The folder of a context's TLS files, as the docker program keeps them.
    static std::string tlsDir(const std::string& name) {
        return config->path() + "/contexts/tls/" + folder(name) + "/docker";
    }

    static inline testing::TestPki* pki = nullptr;
    static inline testing::TempDir* config = nullptr;
};

TEST_F(DockerContextTest, EndpointOfTheCurrentContext) {
    const std::string dir = config->path();
    struct Case {
        Env env;
        std::string want;      // summary(), or "error: " and the message
        std::string certPath;  // when TLS files are used
        bool systemCA = false;
    };
    // Per these rows, a context's TLS files come from its folder under contexts/tls. A context
    // without its own CA checks against the system's CAs (systemCA). A missing port with TLS
    // verification falls back to 2376. A unix context ignores DOCKER_TLS_VERIFY. DOCKER_HOST
    // overrides the context. "default" means the variables' endpoint. A missing context reports
    // the meta.json path it looked for.
    const Case cases[] = {
        {{{"DOCKER_CONFIG", dir}, {"DOCKER_CONTEXT", "rootless"}},
         "unix /run/user/1000/docker.sock"},
        {{{"DOCKER_CONFIG", dir}, {"DOCKER_CONTEXT", "remote"}},
         "tcp 127.0.0.1 2376 tls verify",
         tlsDir("remote")},
        // Without a CA of its own, the daemon is checked against the system's CAs.
        {{{"DOCKER_CONFIG", dir}, {"DOCKER_CONTEXT", "certonly"}},
         "tcp d.example 2376 tls verify",
         tlsDir("certonly"),
         true},
        {{{"DOCKER_CONFIG", dir}, {"DOCKER_CONTEXT", "skip"}}, "tcp h 1 tls"},
        // The context's TLS replaces the variables'.
        {{{"DOCKER_CONFIG", dir}, {"DOCKER_CONTEXT", "rootless"}, {"DOCKER_TLS_VERIFY", "1"}},
         "unix /run/user/1000/docker.sock"},
        // DOCKER_HOST wins over any context; "default" is the variables' endpoint.
        {{{"DOCKER_CONFIG", dir},
          {"DOCKER_CONTEXT", "remote"},
          {"DOCKER_HOST", "tcp://10.0.0.5:2375"}},
         "tcp 10.0.0.5 2375"},
        {{{"DOCKER_CONFIG", dir}, {"DOCKER_CONTEXT", "default"}}, "unix /var/run/docker.sock"},
        {{{"DOCKER_CONFIG", dir}, {"DOCKER_CONTEXT", "missing"}},
         fmt::format(
             "error: docker context \"missing\" not found (no {}/contexts/meta/{}/meta.json)", dir,
             folder("missing"))},
        {{{"DOCKER_CONFIG", dir}, {"DOCKER_CONTEXT", "overssh"}},
         "error: docker context \"overssh\": unsupported host \"ssh://user@h\" (use unix:// or "
         "tcp://)"},
    };
    for (const Case& c : cases) {
        auto got = fromEnv(c.env);
        std::string text = got ? summary(*got) : "error: " + got.error().message();
        EXPECT_EQ(text, c.want);
        // certPath and systemCA are checked only on success. Rows that leave them out expect ""
        // and false.
        if (got) {
            EXPECT_EQ(got->certPath, c.certPath) << c.want;
            EXPECT_EQ(got->systemCA, c.systemCA) << c.want;
        }
    }
}

TEST_F(DockerContextTest, CurrentContextFromConfigJson) {
    testing::TempDir home;
    // context use records the current context in the suite's config.json. The folder is then
    // copied to HOME/.docker to check the fallback when DOCKER_CONFIG is unset.
    ASSERT_EQ(docker("context use rootless").status, 0);
    // Through DOCKER_CONFIG, and through ~/.docker when DOCKER_CONFIG is not set.
    ASSERT_EQ(testing::sh(fmt::format("cp -r {} {}/.docker", testing::shellQuote(config->path()),
                                      testing::shellQuote(home.path())))
                  .status,
              0);
    for (const Env& env : {Env{{"DOCKER_CONFIG", config->path()}}, Env{{"HOME", home.path()}}}) {
        auto got = fromEnv(env);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(summary(*got), "unix /run/user/1000/docker.sock");
    }
    // Switches back to default, which restores the shared suite folder and checks that the
    // "default" choice from config.json also reads as the variables' endpoint.
    ASSERT_EQ(docker("context use default").status, 0);
    auto got = fromEnv({{"DOCKER_CONFIG", config->path()}});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(summary(*got), "unix /var/run/docker.sock");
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
        // Versions compare part by part as numbers. "1.9" beats "1.41" as the older because 9 <
        // 41, and "1.100" is newer than "1.41". An empty daemon version yields "1.24".
        EXPECT_EQ(negotiateVersion(c.ours, c.daemon), c.want) << c.daemon;
    }
}

}  // namespace
}  // namespace boxwarden::engine
