// HTTP/1.1 exchanges with the Docker daemon over a unix socket, TCP or TLS.
// Each exchange has its own connection, so one Transport serves any number of
// threads, and a cancelled context closes just that connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/client_config.h"
#include "engine/stream.h"

namespace boxwarden::engine {

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query, already escaped
    std::string body{};
    std::string contentType{};  // set with a body
};

// A response read whole.
struct HttpResponse {
    unsigned status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header called `name` (compared without case), or "".
    std::string_view header(std::string_view name) const;
};

// A response whose head has been read and whose body is read as it arrives
// (chunked or not). close() may come from another thread while a read waits;
// destroy it only when no read runs.
class ResponseStream : public Stream {
  public:
    unsigned status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header called `name` (compared without case), or "".
    std::string_view header(std::string_view name) const;

    // The rest of the body, at most `limit` bytes; more is an error.
    Result<std::string> readAll(std::size_t limit);
};

class Transport {
  public:
    // Prepares the TLS context when the configuration asks for TLS.
    static Result<std::shared_ptr<const Transport>> Open(const ClientConfig& config);
    ~Transport();

    // Connects, sends `request` and reads the response's head; the body is
    // left to the caller. A context that ends meanwhile closes the connection
    // and its error is returned; a daemon that cannot be reached gives
    // "cannot connect to the Docker daemon at <DOCKER_HOST>: <reason>".
    // The connection stays bound to `ctx` until the stream is closed or destroyed.
    Result<std::unique_ptr<ResponseStream>> open(const Context& ctx,
                                                 const HttpRequest& request) const;

    struct Impl;

  private:
    explicit Transport(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Percent-encodes everything outside RFC 3986's unreserved characters.
std::string escapeComponent(std::string_view s);

}  // namespace boxwarden::engine
