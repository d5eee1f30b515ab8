/*
 * Serves one tiny image to the daemon, with a LoopbackServer worker for each connection. The
 * constructor makes the layer with the tar program, writes a configuration naming the layer's
 * digest, keeps both in blobs_ under their digests and builds a manifest pointing at them. All of
 * this happens before start, so no request sees them half built. serve reads each request's head
 * and hands the method and path to answer, which replies to the version check, any manifest or a
 * known blob, and with 404 otherwise.
 */
#include "registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "docker_fixture.h"

namespace boxwarden::engine::testing {

namespace {

// Formats the SHA-256 as "sha256:" followed by 64 lowercase hex digits, the form used as the
// blobs_ key and inside the manifest and configuration.
std::string digestOf(const std::string& data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    return fmt::format("sha256:{:02x}", fmt::join(d, d + SHA256_DIGEST_LENGTH, ""));
}

// A tar archive holding one small file, made by the tar program.
std::string layerTar() {
    TempDir dir;
    sh(fmt::format("cd {} && echo pulled > hello && tar -cf layer.tar hello",
                   shellQuote(dir.path())));
    // The archive is read back through cat's output; a failed or empty read throws, so the
    // constructor never stores an empty layer.
    Shell tar = sh(fmt::format("cat {}/layer.tar", shellQuote(dir.path())));
    if (tar.status != 0 || tar.output.empty()) throw std::runtime_error("cannot make a layer");
    return tar.output;
}

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE; a failed or zero
        // send gives up on the rest.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

Registry::Registry(bool failLayer) : failLayer_(failLayer) {
    // The layer goes uncompressed: the daemon recognises the format by its bytes.
    const std::string layer = layerTar();
    const std::string config =
        nlohmann::json{{"architecture", "amd64"},
                       {"os", "linux"},
                       {"config", {{"Labels", {{"boxwarden.test", "pulled"}}}}},
                       {"rootfs", {{"type", "layers"}, {"diff_ids", {digestOf(layer)}}}}}
            .dump();
    blobs_[digestOf(layer)] = layer;
    blobs_[digestOf(config)] = config;
    manifest_ =
        nlohmann::json{{"schemaVersion", 2},
                       {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
                       {"config",
                        {{"mediaType", "application/vnd.docker.container.image.v1+json"},
                         {"size", config.size()},
                         {"digest", digestOf(config)}}},
                       {"layers",
                        {{{"mediaType", "application/vnd.docker.image.rootfs.diff.tar.gzip"},
                          {"size", layer.size()},
                          {"digest", digestOf(layer)}}}}}
            .dump();

    // Comes last, as LoopbackServer needs: workers call answer, which reads blobs_ and manifest_
    // without a lock.
    start();
}

std::string Registry::reference(const std::string& repository, const std::string& tag) const {
    return fmt::format("127.0.0.1:{}/{}:{}", port(), repository, tag);
}

std::string Registry::answer(const std::string& method, const std::string& path) {
    auto reply = [&](int status, const std::string& type, const std::string& body,
                     const std::string& extra = "") {
        // For HEAD, Content-Length still gives the body's size but no body follows.
        return fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\n{}",
                           status, type, body.size(), extra, method == "HEAD" ? "" : body);
    };
    if (path == "/v2/") {
        return reply(200, "application/json", "{}",
                     "Docker-Distribution-API-Version: registry/2.0\r\n");
    }
    if (path.find("/manifests/") != std::string::npos) {
        // Any tag or digest gets the same manifest; manifests_ is atomic because connections are
        // served on separate threads.
        ++manifests_;
        return reply(200, "application/vnd.docker.distribution.manifest.v2+json", manifest_,
                     "Docker-Content-Digest: " + digestOf(manifest_) + "\r\n");
    }
    if (auto at = path.find("/blobs/"); at != std::string::npos) {
        auto blob = blobs_.find(path.substr(at + 7));
        if (blob != blobs_.end()) {
            // The configuration is JSON starting with {, while the tar is larger than one 512-byte
            // tar header, which tells the two apart.
            bool isLayer = blob->second.size() > 512 && blob->second[0] != '{';
            // Other bytes of the same length: the daemon's check of the
            // digest fails, which it does not retry.
            if (failLayer_ && isLayer)
                return reply(200, "application/octet-stream",
                             std::string(blob->second.size(), 'x'));
            return reply(200, "application/octet-stream", blob->second);
        }
    }
    return reply(404, "application/json", R"({"errors":[{"code":"NOT_FOUND"}]})");
}

// Requests one after another on a kept-alive connection; a TLS hello (the
// daemon's first try) gets plain HTTP back, which sends it to plain HTTP.
void Registry::serve(int fd) {
    std::string buffer;
    char buf[8192];
    for (;;) {
        std::size_t end;
        // Reads until the blank line that ends the head; any body is not read, so the next request
        // is taken to start right after it, and bytes already received stay in buffer for that
        // request.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!buffer.empty() && buffer[0] == 0x16) {
                writeAll(fd, "HTTP/1.0 400 Bad Request\r\n\r\n");
                return;
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd(), POLLIN, 0}};
            // A poll error or a readable stopFd ends the connection, so stop does not wait on an
            // idle kept-alive client.
            if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            buffer.append(buf, static_cast<std::size_t>(n));
        }
        std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        auto sp1 = head.find(' ');
        auto sp2 = head.find(' ', sp1 + 1);
        // The request line is method, path and version separated by spaces; a head without two
        // spaces ends the connection, and a query string is cut off the path.
        if (sp1 == std::string::npos || sp2 == std::string::npos) return;
        std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
        writeAll(fd, answer(head.substr(0, sp1), path));
    }
}

}  // namespace boxwarden::engine::testing
