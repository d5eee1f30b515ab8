/*
 * Finds the docker program's current context. It first chooses the configuration folder, then the
 * context name, then reads that context's meta.json, which is stored under the SHA-256 of the
 * name, and takes from it the docker endpoint's host and TLS setting. readJSON tells a missing
 * file (nothing) apart from an unreadable or malformed one (an error). The "default" context, or
 * no name at all, yields nothing.
 */
#include "engine/docker_context.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"

namespace boxwarden::engine {

namespace {

// Contexts are stored under the SHA-256 of their name, so that any name makes a folder name.
std::string folderName(std::string_view name) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
    // Formats the 32 digest bytes as 64 lowercase hex digits, each byte as two digits with a
    // leading zero where needed.
    return fmt::format("{:02x}", fmt::join(digest, digest + SHA256_DIGEST_LENGTH, ""));
}

// The JSON object in `path`; nothing when the file does not exist.
Result<std::optional<nlohmann::json>> readJSON(const std::string& path) {
    auto text = readFile(path);
    if (!text) {
        struct stat st {};
        // A failed read counts as absent only when stat confirms ENOENT; any other cause reports
        // the read's own error.
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
        return fail(text.error());
    }
    // Parsing without exceptions turns malformed text into a discarded value, which is not an
    // object, so it gets the same error as valid JSON of another kind.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_object()) return fail("{}: not a JSON object", path);
    return parsed;
}

std::string stringAt(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::optional<DockerContext>> currentDockerContext(const Getenv& getenv) {
    std::string dir = getenv("DOCKER_CONFIG").value_or("");
    // An unset or empty DOCKER_CONFIG falls back to HOME's .docker; with HOME unset too, this
    // becomes "/.docker".
    if (dir.empty()) dir = getenv("HOME").value_or("") + "/.docker";

    std::string name = getenv("DOCKER_CONTEXT").value_or("");
    if (name.empty()) {
        auto config = TRY(readJSON(dir + "/config.json"));
        // A missing config.json, or one without a string "currentContext", leaves the name empty,
        // which selects the default context.
        if (config) name = stringAt(*config, "currentContext");
    }
    if (name.empty() || name == "default") return std::nullopt;

    const std::string folder = folderName(name);
    const std::string metaPath = dir + "/contexts/meta/" + folder + "/meta.json";
    auto meta = readJSON(metaPath);
    if (!meta) return fail("docker context {}: {}", quote(name), meta.error());
    if (!*meta) return fail("docker context {} not found (no {})", quote(name), metaPath);

    DockerContext context{.name = name,
                          .host = {},
                          .skipTLSVerify = false,
                          .tlsDir = dir + "/contexts/tls/" + folder + "/docker"};
    // A missing or non-object "Endpoints" or "docker" leaves the host empty and TLS verification
    // on.
    if (auto endpoints = (*meta)->find("Endpoints");
        endpoints != (*meta)->end() && endpoints->is_object()) {
        if (auto docker = endpoints->find("docker");
            docker != endpoints->end() && docker->is_object()) {
            context.host = stringAt(*docker, "Host");
            if (auto skip = docker->find("SkipTLSVerify");
                skip != docker->end() && skip->is_boolean()) {
                context.skipTLSVerify = skip->get<bool>();
            }
        }
    }
    return context;
}

}  // namespace boxwarden::engine
