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

// An image reference as a pull asks for it: the name (with its registry) and
// the tag or digest, "latest" when the reference names neither.
struct PullReference {
    std::string name;
    std::string tag;
};
PullReference splitReference(std::string_view reference);

class Client final : public dockerAPI {
  public:
    Client(ClientConfig config, std::shared_ptr<const Transport> transport);

    Result<void> Ping(const Context& ctx) override;

    Result<std::vector<ImageSummary>> ImageList(const Context& ctx,
                                                const std::string& reference) override;
    Result<std::unique_ptr<Stream>> ImagePull(const Context& ctx,
                                              const std::string& reference) override;
    Result<ImageInfo> ImageInspect(const Context& ctx, const std::string& reference) override;

    Result<std::string> NetworkCreate(const Context& ctx, const std::string& name,
                                      const NetworkCreateOptions& options) override;
    Result<void> NetworkConnect(const Context& ctx, const std::string& network,
                                const std::string& container) override;
    Result<void> NetworkRemove(const Context& ctx, const std::string& name) override;

    Result<std::string> ContainerCreate(const Context& ctx, const ContainerConfig& config,
                                        const HostConfig& host,
                                        const std::optional<NetworkingConfig>& networking,
                                        const std::string& name) override;
    Result<void> ContainerStart(const Context& ctx, const std::string& name) override;
    Result<ContainerJSON> ContainerInspect(const Context& ctx, const std::string& name) override;
    Result<void> ContainerStop(const Context& ctx, const std::string& name,
                               std::chrono::seconds timeout) override;
    Result<void> ContainerRemove(const Context& ctx, const std::string& name, bool force) override;
    Result<WaitResponse> ContainerWait(const Context& ctx, const std::string& name,
                                       const std::string& condition) override;
    Result<std::unique_ptr<Stream>> ContainerLogs(const Context& ctx, const std::string& name,
                                                  const LogsOptions& options) override;

    Result<Volume> VolumeInspect(const Context& ctx, const std::string& name) override;
    Result<Volume> VolumeCreate(const Context& ctx, const VolumeCreateOptions& options) override;
    Result<std::vector<Volume>> VolumeList(const Context& ctx,
                                           const std::vector<std::string>& labelFilters) override;
    Result<void> VolumeRemove(const Context& ctx, const std::string& name, bool force) override;

    void Close() override;

    // One API call: `path` below the version prefix (for example
    // "/containers/x/json"), its query, and an optional JSON body. Statuses
    // from 200 to 399 are success; others become the daemon's message, with
    // 404 wrapping ErrNotFound.
    Result<HttpResponse> call(const Context& ctx, std::string_view method, std::string_view path,
                              const Query& query = {}, const nlohmann::json* body = nullptr);

    // The same, with the body left to read as it arrives (a log, a pull's
    // progress). A failed call's body has been read for its message.
    Result<std::unique_ptr<ResponseStream>> stream(const Context& ctx, std::string_view method,
                                                   std::string_view path, const Query& query = {},
                                                   const nlohmann::json* body = nullptr);

    // The API version requests use, negotiating it first when needed.
    Result<std::string> apiVersion(const Context& ctx);

    const ClientConfig& config() const { return config_; }

  private:
    Result<std::unique_ptr<ResponseStream>> open(const Context& ctx, const HttpRequest& request);
    Result<HttpResponse> send(const Context& ctx, const HttpRequest& request);
    Result<HttpRequest> request(const Context& ctx, std::string_view method, std::string_view path,
                                const Query& query, const nlohmann::json* body);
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
