/*
 * Implements the loopback server modes. The constructor can build a TLS server context that
 * requires a client certificate signed by the given CA, then starts listening. serve handles one
 * client: in forward mode it opens a fresh unix-socket connection to the daemon and copies bytes
 * both ways until a side closes, a read or write fails, or the stop descriptor becomes readable.
 * In silent mode it only holds the connection open until stop. The TLS context is freed only after
 * stop() has run.
 */
#include "forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace boxwarden::engine::testing {

namespace {

// Returns -1 when the connect fails, so callers treat a daemon that cannot be reached like a
// closed one.
int connectUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most sizeof sun_path - 1 bytes, so the zeroed last byte stays a terminator and a
    // longer path is truncated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops over partial writes; false on an error or a zero-byte write, with an unknown part of the
// data already sent.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Forwarder::Forwarder(Mode mode, std::string unixPath, const TlsServerFiles* tls)
    : mode_(mode), unixPath_(std::move(unixPath)) {
    // A client that hangs up while bytes are still on their way must not
    // end the test program (SSL_write writes with plain write()).
    ::signal(SIGPIPE, SIG_IGN);
    if (tls != nullptr) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_load_verify_locations(ctx, tls->clientCA.c_str(), nullptr) != 1) {
            SSL_CTX_free(ctx);
            throw std::runtime_error("forwarder: cannot load the TLS files");
        }
        // FAIL_IF_NO_PEER_CERT makes SSL_accept fail for a client that shows no certificate.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        tls_ = ctx;
    }
    start();
}

Forwarder::~Forwarder() {
    stop();
    if (tls_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

// Copies bytes both ways until either side closes or the forwarder stops.
// A TLS client is served on one thread (an SSL object takes no concurrent
// reads and writes), so records already decrypted are drained first.
void Forwarder::serve(int client) {
    // The client is never read from or answered, so whatever it sent just waits until the
    // forwarder stops.
    if (mode_ == Mode::silent) {
        pollfd stop{stopFd(), POLLIN, 0};
        ::poll(&stop, 1, -1);
        return;
    }
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
        ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
        SSL_set_fd(ssl, client);
        // A failed handshake drops the client before any daemon connection is made.
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            return;
        }
    }
    int daemon = connectUnix(unixPath_);
    char buf[16384];
    while (daemon >= 0) {
        // Bytes already decrypted inside the SSL object do not make the socket readable, so poll
        // would block on them; they are read first.
        bool pending = ssl != nullptr && SSL_pending(ssl) > 0;
        pollfd fds[3] = {{client, POLLIN, 0}, {daemon, POLLIN, 0}, {stopFd(), POLLIN, 0}};
        // With pending data, poll is skipped and every revents keeps its initial 0, so only the
        // client branch runs this round. A failed poll is retried.
        if (!pending && ::poll(fds, 3, -1) < 0) continue;
        // Stop takes priority over data that is ready on either side.
        if (fds[2].revents != 0) break;
        if (pending || fds[0].revents != 0) {
            int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                                   : static_cast<int>(::read(client, buf, sizeof buf));
            if (n <= 0 || !writeAll(daemon, buf, static_cast<std::size_t>(n))) break;
        }
        if (fds[1].revents != 0) {
            ssize_t n = ::read(daemon, buf, sizeof buf);
            if (n <= 0) break;
            // Without partial-write mode, SSL_write returns n only when the whole buffer has gone
            // out.
            bool ok = ssl != nullptr ? SSL_write(ssl, buf, static_cast<int>(n)) == n
                                     : writeAll(client, buf, static_cast<std::size_t>(n));
            if (!ok) break;
        }
    }
    if (daemon >= 0) ::close(daemon);
    if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
}

}  // namespace boxwarden::engine::testing
