// The program's Docker Engine API client: HTTP/1.1 over the daemon's unix
// socket, TCP or TLS, one connection per request, JSON bodies.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/client_config.h"
#include "engine/docker.h"
#include "engine/transport.h"

namespace boxwarden::engine {

// The newest API version this client speaks; a daemon that speaks an older
// one is addressed in its own version.
inline constexpr std::string_view kClientAPIVersion = "1.41";

// The version to use with a daemon whose newest version is `daemon`: the
// lower of the two, compared number by number ("1.9" is older than "1.41").
// A daemon that names no version is taken to speak 1.24.
std::string negotiateVersion(std::string_view ours, std::string_view daemon);

using Query = std::vector<std::pair<std::string, std::string>>;

class Client final : public dockerAPI {
  public:
    Client(ClientConfig config, std::shared_ptr<const Transport> transport);

    Result<void> Ping(const Context& ctx) override;
    Result<ContainerJSON> ContainerInspect(const Context& ctx, const std::string& name) override;
    void Close() override;

    // One API call: `path` below the version prefix (for example
    // "/containers/x/json"), its query, and an optional JSON body. Statuses
    // from 200 to 399 are success; others become the daemon's message, with
    // 404 wrapping ErrNotFound.
    Result<HttpResponse> call(const Context& ctx, std::string_view method, std::string_view path,
                              const Query& query = {}, const nlohmann::json* body = nullptr);

    // The API version requests use, negotiating it first when needed.
    Result<std::string> apiVersion(const Context& ctx);

    const ClientConfig& config() const { return config_; }

  private:
    Result<HttpResponse> send(const Context& ctx, HttpRequest request);
    Result<HttpResponse> ping(const Context& ctx);

    const ClientConfig config_;
    const std::shared_ptr<const Transport> transport_;
    std::mutex mu_;
    std::optional<std::string> version_;  // fixed or negotiated
    bool closed_ = false;
};

// A client for `config`; reads the TLS files but does not contact the daemon.
Result<std::unique_ptr<Client>> NewClient(const ClientConfig& config);

}  // namespace boxwarden::engine
