// Containers through the Engine API: creation with its three configurations,
// start, stop, removal, waiting and logs.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "engine/client.h"
#include "engine/client_internal.h"

namespace boxwarden::engine {

namespace {

using nlohmann::json;

// Empty lists and maps stay out of the request: the daemon reads a missing
// member as "the image's default", which an empty one not always is.
template <class Container>
void setIfAny(json& object, const char* key, const Container& value) {
    if (!value.empty()) object[key] = value;
}

// False is left out just as an empty value is, so only the flags that are set reach the daemon.
void setIfTrue(json& object, const char* key, bool value) {
    if (value) object[key] = true;
}

json encodeConfig(const ContainerConfig& c) {
    json j = json::object();
    j["Image"] = c.image;
    setIfAny(j, "Cmd", c.cmd);
    // Entrypoint is sent whenever it is set, even when empty, while an empty Cmd is dropped.
    if (c.entrypoint) j["Entrypoint"] = *c.entrypoint;
    setIfAny(j, "User", c.user);
    setIfAny(j, "WorkingDir", c.workingDir);
    setIfAny(j, "Hostname", c.hostname);
    setIfAny(j, "Env", c.env);
    setIfAny(j, "Labels", c.labels);
    setIfTrue(j, "Tty", c.tty);
    setIfTrue(j, "OpenStdin", c.openStdin);
    setIfTrue(j, "StdinOnce", c.stdinOnce);
    setIfTrue(j, "AttachStdin", c.attachStdin);
    setIfTrue(j, "AttachStdout", c.attachStdout);
    setIfTrue(j, "AttachStderr", c.attachStderr);
    return j;
}

json encodeHostConfig(const HostConfig& h) {
    json j = json::object();
    // Each mount is sent with all four members, ReadOnly included even when it is false.
    if (!h.mounts.empty()) {
        json& mounts = j["Mounts"] = json::array();
        for (const Mount& m : h.mounts) {
            mounts.push_back({{"Type", m.type},
                              {"Source", m.source},
                              {"Target", m.target},
                              {"ReadOnly", m.readOnly}});
        }
    }
    setIfAny(j, "NetworkMode", h.networkMode);
    // The restart policy is wrapped as {"Name": ...}. An empty name sends nothing.
    if (!h.restartPolicy.empty()) j["RestartPolicy"] = {{"Name", h.restartPolicy}};
    setIfAny(j, "CapAdd", h.capAdd);
    setIfAny(j, "CapDrop", h.capDrop);
    setIfTrue(j, "ReadonlyRootfs", h.readonlyRootfs);
    setIfAny(j, "SecurityOpt", h.securityOpt);
    if (!h.devices.empty()) {
        json& devices = j["Devices"] = json::array();
        for (const DeviceMapping& d : h.devices) {
            devices.push_back({{"PathOnHost", d.pathOnHost},
                               {"PathInContainer", d.pathInContainer},
                               {"CgroupPermissions", d.cgroupPermissions}});
        }
    }
    setIfAny(j, "Dns", h.dns);
    // Init is optional so that an explicit false can be sent, as distinct from leaving it unset.
    if (h.init) j["Init"] = *h.init;
    // A zero CPU or memory value sends no limit at all.
    if (h.nanoCPUs != 0) j["NanoCpus"] = h.nanoCPUs;
    if (h.memory != 0) j["Memory"] = h.memory;
    return j;
}

json encodeNetworkingConfig(const NetworkingConfig& n) {
    json endpoints = json::object();
    // Every named network gets an endpoint object even when it has no aliases, so each listed
    // network appears in EndpointsConfig.
    for (const auto& [network, settings] : n.endpointsConfig) {
        json& endpoint = endpoints[network] = json::object();
        setIfAny(endpoint, "Aliases", settings.aliases);
    }
    return {{"EndpointsConfig", std::move(endpoints)}};
}

// The name is escaped as one path component. For example, name "web" with action "stop" gives
// "/containers/web/stop", and no action gives "/containers/web".
std::string containerPath(const std::string& name, std::string_view action = {}) {
    std::string path = "/containers/" + escapeComponent(name);
    if (!action.empty()) (path += '/') += action;
    return path;
}

}  // namespace

// Encodes the three configurations into one body and sends the name as a query parameter. Returns
// the new container's Id, or "" when the answer has no string Id.
Result<std::string> Client::ContainerCreate(const Context& ctx, const ContainerConfig& config,
                                            const HostConfig& host,
                                            const std::optional<NetworkingConfig>& networking,
                                            const std::string& name) {
    json body = encodeConfig(config);
    body["HostConfig"] = encodeHostConfig(host);
    // NetworkingConfig is left out entirely when none is given.
    if (networking) body["NetworkingConfig"] = encodeNetworkingConfig(*networking);
    HttpResponse response = TRY(call(ctx, "POST", "/containers/create", {{"name", name}}, &body));
    json answer = TRY(parseObject(response.body, "create container " + quote(name)));
    return stringField(answer, "Id");
}

Result<void> Client::ContainerStart(const Context& ctx, const std::string& name) {
    TRY(call(ctx, "POST", containerPath(name, "start")));
    return {};
}

Result<void> Client::ContainerStop(const Context& ctx, const std::string& name,
                                   std::chrono::seconds timeout) {
    // A container that is already gone counts as stopped, through goneIsDone. The timeout is sent
    // in whole seconds as "t".
    return goneIsDone(
        call(ctx, "POST", containerPath(name, "stop"), {{"t", std::to_string(timeout.count())}}));
}

Result<void> Client::ContainerRemove(const Context& ctx, const std::string& name, bool force) {
    Query query;
    // force is sent only when true, so the daemon's default applies otherwise.
    if (force) query.emplace_back("force", "1");
    return goneIsDone(call(ctx, "DELETE", containerPath(name), query));
}

// StatusCode is read only when it is an integer, and Error.Message only when Error is an object.
// Otherwise the WaitResponse keeps its defaults.
Result<WaitResponse> Client::ContainerWait(const Context& ctx, const std::string& name,
                                           const std::string& condition) {
    // The daemon answers when the condition is met, however long that takes.
    HttpResponse response =
        TRY(call(ctx, "POST", containerPath(name, "wait"), {{"condition", condition}}));
    json answer = TRY(parseObject(response.body, "wait for container " + quote(name)));
    WaitResponse wait;
    if (auto code = answer.find("StatusCode"); code != answer.end() && code->is_number_integer()) {
        wait.statusCode = code->get<std::int64_t>();
    }
    if (auto error = answer.find("Error"); error != answer.end() && error->is_object()) {
        wait.error = stringField(*error, "Message");
    }
    return wait;
}

Result<std::unique_ptr<Stream>> Client::ContainerLogs(const Context& ctx, const std::string& name,
                                                      const LogsOptions& options) {
    // Both stream selectors are always sent, as "1" or "0". follow is added only when asked for.
    Query query{{"stdout", options.standardOutput ? "1" : "0"},
                {"stderr", options.standardError ? "1" : "0"}};
    if (options.follow) query.emplace_back("follow", "1");
    // Returns the open response stream, for the caller to read and close.
    return TRY(stream(ctx, "GET", containerPath(name, "logs"), query));
}

}  // namespace boxwarden::engine
