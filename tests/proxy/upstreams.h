// Upstream servers started by the tests on loopback ports: a raw TCP echo
// server and an HTTP/1.1 origin server, both served by one background thread,
// and a TLS server (openssl s_server with a self-signed certificate).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>

#include "harness.h"

namespace proxytest {

// The HTTP origin answers:
//   /headers      "Target: " and the request-target, "Served-On-Connection: "
//                 and the request's number on its connection, then the header
//                 lines, one "Name: value" per line, in a reply that also
//                 carries hop headers of its own
//   /upload       "<bytes> <sha256> <chunked|length>" of the request body
//   /download?n=N N bytes of the test pattern, chunked (with "&sized": with a
//                 length, and the connection kept)
//   /redirect     302 to /headers
//   /gate?n=N     "through" once N requests wait here (at most 10 s)
//   /open         the number of the origin's connections open now
//   /stray        "ok", and 50 ms later an unasked reply "stray!" on the
//                 same connection
class Upstreams {
  public:
    Upstreams();
    ~Upstreams();
    int echoPort() const { return echoPort_; }
    int httpPort() const { return httpPort_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int echoPort_ = 0;
    int httpPort_ = 0;
};

class TlsServer {
  public:
    TlsServer();
    ~TlsServer();
    int port() const { return port_; }

  private:
    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace proxytest
