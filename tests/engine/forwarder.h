// Loopback stand-ins for a daemon reached over TCP: a forwarder that joins
// each client on 127.0.0.1 to the daemon's unix socket (optionally ending TLS
// first), and a silent server that accepts and never answers.
#pragma once

#include <string>

#include "loopback.h"

namespace boxwarden::engine::testing {

struct TlsServerFiles {
    std::string cert;      // the server's certificate chain (PEM)
    std::string key;       // its key
    std::string clientCA;  // clients must show a certificate this CA signed
};

class Forwarder final : public LoopbackServer {
  public:
    enum class Mode { forward, silent };

    // Listens on 127.0.0.1 on a free port.
    Forwarder(Mode mode, std::string unixPath, const TlsServerFiles* tls = nullptr);
    ~Forwarder() override;  // stops listening and ends every connection

  private:
    void serve(int client) override;

    Mode mode_;
    std::string unixPath_;
    void* tls_ = nullptr;  // SSL_CTX*
};

}  // namespace boxwarden::engine::testing
