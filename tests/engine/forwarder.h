// Loopback stand-ins for a daemon reached over TCP: a forwarder that joins
// each client on 127.0.0.1 to the daemon's unix socket (optionally ending TLS
// first), and a silent server that accepts and never answers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace boxwarden::engine::testing {

struct TlsServerFiles {
    std::string cert;      // the server's certificate chain (PEM)
    std::string key;       // its key
    std::string clientCA;  // clients must show a certificate this CA signed
};

class Forwarder {
  public:
    enum class Mode { forward, silent };

    // Listens on 127.0.0.1 on a free port.
    Forwarder(Mode mode, std::string unixPath, const TlsServerFiles* tls = nullptr);
    ~Forwarder();  // stops listening and ends every connection
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    int port() const { return port_; }
    // Connections accepted so far.
    int accepted() const { return accepted_; }

  private:
    void acceptLoop();
    void serve(int client);

    Mode mode_;
    std::string unixPath_;
    void* tls_ = nullptr;  // SSL_CTX*
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};  // the read end turns readable when stopping
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
};

}  // namespace boxwarden::engine::testing
