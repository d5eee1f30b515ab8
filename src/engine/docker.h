// The Docker operations the engine uses, as one interface. The program's own
// client (client.h) speaks the Docker Engine API; tests put a fake in its place
// where a Docker failure must be injected.
//
// Every operation takes the caller's context: when it ends, the request is
// abandoned at once (its connection closed) and the context's error returned.
// Containers, networks and volumes are addressed by name (an ID serves too).
// A daemon's refusal reads "error response from daemon: <its message>"; its
// answer 404 wraps ErrNotFound. Statuses from 200 to 399 are success, so
// stopping a container that has already ended (304) succeeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/stream.h"

namespace boxwarden::engine {

// The daemon's answer 404: the container, network, volume or image does not
// exist. Errors of that class wrap it, so is(err, ErrNotFound) recognises them.
extern const Error ErrNotFound;

using Labels = std::map<std::string, std::string>;

struct ContainerState {
    std::string status;  // "created", "running", "exited", ...
    bool running = false;
    int exitCode = 0;
};

// What the engine reads of a container's inspection.
struct ContainerJSON {
    std::string id;
    std::string name;   // as Docker reports it, with its leading "/"
    std::string image;  // the configured image reference
    Labels labels;
    std::optional<ContainerState> state;  // absent when the answer has none
};

// A container's own settings (Docker's "Config"). Empty lists and maps are
// left out of the request, so the image's defaults apply.
struct ContainerConfig {
    std::string image;
    std::vector<std::string> cmd;                        // empty: the image's command
    std::optional<std::vector<std::string>> entrypoint;  // absent: the image's own
    std::string user;                                    // "uid:gid"; empty: the image's user
    std::string workingDir;                              // empty: the image's
    std::string hostname;
    std::vector<std::string> env;  // "NAME=value"
    Labels labels;
    bool tty = false;
    bool openStdin = false;
    bool stdinOnce = false;
    bool attachStdin = false;
    bool attachStdout = false;
    bool attachStderr = false;
};

// A mount of the host configuration: "bind" (source a host path) or
// "volume" (source a volume name; Docker creates a missing named volume).
struct Mount {
    std::string type;
    std::string source;
    std::string target;
    bool readOnly = false;
};

struct DeviceMapping {
    std::string pathOnHost;
    std::string pathInContainer;
    std::string cgroupPermissions;  // "rwm"
};

// How the host runs the container (Docker's "HostConfig").
struct HostConfig {
    std::vector<Mount> mounts;
    std::string networkMode;    // a network's name, "bridge", ...; empty: Docker's default
    std::string restartPolicy;  // "unless-stopped", ...; empty: none
    std::vector<std::string> capAdd;
    std::vector<std::string> capDrop;
    bool readonlyRootfs = false;
    std::vector<std::string> securityOpt;  // "no-new-privileges:true"
    std::vector<DeviceMapping> devices;
    // The container's DNS servers, as seen from inside it; empty: the host's.
    // Docker's embedded resolver on a user-defined network still answers
    // container names and aliases and forwards every other query to these.
    std::vector<std::string> dns;
    std::optional<bool> init;   // Docker's init as process 1; absent: the daemon's default
    std::int64_t nanoCPUs = 0;  // billionths of a CPU; 0: no limit
    std::int64_t memory = 0;    // bytes; 0: no limit
};

struct EndpointSettings {
    std::vector<std::string> aliases;
};

// The networks a container joins at creation, by network name.
struct NetworkingConfig {
    std::map<std::string, EndpointSettings> endpointsConfig;
};

// Docker's answer to a wait: the container's exit status and, when the
// daemon could not tell it, its message.
struct WaitResponse {
    std::int64_t statusCode = 0;
    std::string error;
};

struct LogsOptions {
    bool standardOutput = true;
    bool standardError = false;
    bool follow = false;  // keep the stream open for new output until the container stops
};

struct ImageSummary {
    std::string id;
    std::vector<std::string> repoTags;
};

// What the engine reads of an image's inspection.
struct ImageInfo {
    std::string id;
    // The labels of the image's configuration; absent when the answer has no
    // configuration.
    std::optional<Labels> labels;
};

struct NetworkCreateOptions {
    std::string driver = "bridge";
    bool internal = false;  // no route out of the host
    Labels labels;
};

struct Volume {
    std::string name;
    std::string driver;
    std::string mountpoint;
    Labels labels;
    std::map<std::string, std::string> options;  // the driver options
};

struct VolumeCreateOptions {
    std::string name;
    std::string driver = "local";
    std::map<std::string, std::string> driverOpts;
    Labels labels;
};

class dockerAPI {
  public:
    virtual ~dockerAPI() = default;

    // The daemon answers.
    virtual Result<void> Ping(const Context& ctx) = 0;

    // Images -----------------------------------------------------------------

    // The local images that match `reference` ("name:tag", "name", ...); an
    // empty list when none does.
    virtual Result<std::vector<ImageSummary>> ImageList(const Context& ctx,
                                                        const std::string& reference) = 0;

    // Starts pulling `reference` (a reference without tag or digest means
    // ":latest") and returns the daemon's progress stream: JSON messages,
    // one a line, which the caller reads to the end (readPullProgress).
    // The pull goes on only while the stream is read and open.
    virtual Result<std::unique_ptr<Stream>> ImagePull(const Context& ctx,
                                                      const std::string& reference) = 0;

    // The image's ID and the labels of its configuration; not found wraps ErrNotFound.
    virtual Result<ImageInfo> ImageInspect(const Context& ctx, const std::string& reference) = 0;

    // Networks ---------------------------------------------------------------

    // Creates the network `name` and returns its ID. A name already taken is
    // refused by the daemon ("network with name ... already exists").
    virtual Result<std::string> NetworkCreate(const Context& ctx, const std::string& name,
                                              const NetworkCreateOptions& options) = 0;

    // Connects the container to the network, with no endpoint settings.
    virtual Result<void> NetworkConnect(const Context& ctx, const std::string& network,
                                        const std::string& container) = 0;

    // Removes the network; one that does not exist is success.
    virtual Result<void> NetworkRemove(const Context& ctx, const std::string& name) = 0;

    // Containers -------------------------------------------------------------

    // Creates the container `name` and returns its ID. `networking` absent:
    // the host configuration's network mode alone places it.
    virtual Result<std::string> ContainerCreate(const Context& ctx, const ContainerConfig& config,
                                                const HostConfig& host,
                                                const std::optional<NetworkingConfig>& networking,
                                                const std::string& name) = 0;

    virtual Result<void> ContainerStart(const Context& ctx, const std::string& name) = 0;

    // The container called `name` (or with that ID); not found wraps ErrNotFound.
    virtual Result<ContainerJSON> ContainerInspect(const Context& ctx, const std::string& name) = 0;

    // Sends the container's stop signal and kills it when `timeout` passes
    // (the call lasts that long at most, plus the kill). One that does not
    // exist or has already ended is success.
    virtual Result<void> ContainerStop(const Context& ctx, const std::string& name,
                                       std::chrono::seconds timeout) = 0;

    // Removes the container, killing it first when `force` is set; its
    // volumes and links stay. One that does not exist is success.
    virtual Result<void> ContainerRemove(const Context& ctx, const std::string& name,
                                         bool force) = 0;

    // Waits until the container meets `condition` ("not-running",
    // "next-exit", "removed") and returns its exit status. A container that
    // has not been started is already "not-running".
    virtual Result<WaitResponse> ContainerWait(const Context& ctx, const std::string& name,
                                               const std::string& condition) = 0;

    // The container's log from its start, as Docker sends it: for a container
    // without a terminal the multiplexed stream (read it through
    // MultiplexedReader), for one with a terminal the raw output. With
    // `follow` the stream stays open until the container stops or is removed.
    virtual Result<std::unique_ptr<Stream>> ContainerLogs(const Context& ctx,
                                                          const std::string& name,
                                                          const LogsOptions& options) = 0;

    // Volumes ----------------------------------------------------------------

    // Not found wraps ErrNotFound.
    virtual Result<Volume> VolumeInspect(const Context& ctx, const std::string& name) = 0;

    virtual Result<Volume> VolumeCreate(const Context& ctx, const VolumeCreateOptions& options) = 0;

    // The volumes that carry every one of `labelFilters` ("key" or "key=value").
    virtual Result<std::vector<Volume>> VolumeList(
        const Context& ctx, const std::vector<std::string>& labelFilters) = 0;

    // Removes the volume (with `force`, Docker forgets it even when its driver
    // fails to remove it); one that does not exist is success.
    virtual Result<void> VolumeRemove(const Context& ctx, const std::string& name, bool force) = 0;

    // Releases the client; calls made afterwards fail.
    virtual void Close() = 0;
};

}  // namespace boxwarden::engine
