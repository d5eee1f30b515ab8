// A throw-away certificate authority for the TLS tests, made with the
// openssl program: server certificates for 127.0.0.1 (trusted, for another
// name, from a stranger CA) and DOCKER_CERT_PATH folders for the client.
#pragma once

#include <string>

#include "docker_fixture.h"

namespace boxwarden::engine::testing {

class TestPki {
  public:
    TestPki();  // throws when openssl fails

    std::string file(const std::string& name) const { return dir_.path() + "/" + name; }

    // Server side: "server" (CA-signed, IP 127.0.0.1), "wrongname" (CA-signed,
    // DNS elsewhere.invalid), "stranger" (another CA, IP 127.0.0.1); each as
    // NAME.pem and NAME-key.pem. "ca.pem" signs the accepted client certificates.
    // Client side, as DOCKER_CERT_PATH: "client" (ca.pem, cert.pem, key.pem)
    // and "nocert" (ca.pem only).
    std::string certPath(const std::string& name) const { return file(name); }

  private:
    TempDir dir_;
};

}  // namespace boxwarden::engine::testing
