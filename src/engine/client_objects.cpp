// Images, networks and volumes through the Engine API.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "engine/client.h"
#include "engine/client_internal.h"

namespace boxwarden::engine {

namespace {

using nlohmann::json;

Result<json> parseArray(std::string_view body, std::string_view what) {
    // As in parseObject, malformed input parses to a discarded value and then fails the array
    // check.
    json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_array()) return fail("{}: the daemon's answer is not a JSON array", what);
    return parsed;
}

Volume decodeVolume(const json& j) {
    // Missing or mistyped members decode as empty strings or empty maps.
    return Volume{.name = stringField(j, "Name"),
                  .driver = stringField(j, "Driver"),
                  .mountpoint = stringField(j, "Mountpoint"),
                  .labels = stringMap(j, "Labels"),
                  .options = stringMap(j, "Options")};
}

}  // namespace

// Splits an image reference into a name and a tag, with the tag defaulting to "latest".
// "reg:5000/app:1.2" gives "reg:5000/app" and "1.2". "reg:5000/app" keeps its whole name, because
// a slash follows the colon, and gets "latest".
PullReference splitReference(std::string_view reference) {
    PullReference ref;
    std::string_view name = reference;
    // A digest names the content exactly; a tag beside it adds nothing.
    if (auto at = name.find('@'); at != std::string_view::npos) {
        // Everything after the @, the digest, goes in the tag slot.
        ref.tag = std::string(name.substr(at + 1));
        name = name.substr(0, at);
    }
    // A colon before the last slash belongs to a registry's port.
    if (auto colon = name.rfind(':');
        colon != std::string_view::npos && name.find('/', colon) == std::string_view::npos) {
        // A tag before the @ is still cut from the name but not used: "app:1@d" gives name "app"
        // and tag "d".
        if (ref.tag.empty()) ref.tag = std::string(name.substr(colon + 1));
        name = name.substr(0, colon);
    }
    ref.name = std::string(name);
    if (ref.tag.empty()) ref.tag = "latest";
    return ref;
}

// Images -------------------------------------------------------------------

Result<std::vector<ImageSummary>> Client::ImageList(const Context& ctx,
                                                    const std::string& reference) {
    // Asks only for images matching the reference, through the filters parameter that filterArg
    // encodes.
    HttpResponse response = TRY(
        call(ctx, "GET", "/images/json", {{"filters", filterArg({{"reference", {reference}}})}}));
    json answer = TRY(parseArray(response.body, "list images " + quote(reference)));
    std::vector<ImageSummary> images;
    for (const json& j : answer) {
        // Non-object entries and non-string tags are skipped rather than failing the whole list.
        if (!j.is_object()) continue;
        ImageSummary image{.id = stringField(j, "Id"), .repoTags = {}};
        if (auto tags = j.find("RepoTags"); tags != j.end() && tags->is_array()) {
            for (const json& tag : *tags) {
                if (tag.is_string()) image.repoTags.push_back(tag.get<std::string>());
            }
        }
        images.push_back(std::move(image));
    }
    return images;
}

Result<std::unique_ptr<Stream>> Client::ImagePull(const Context& ctx,
                                                  const std::string& reference) {
    // The daemon pulls every tag of a name given without one, so the tag (or
    // digest) always goes along.
    PullReference ref = splitReference(reference);
    // splitReference always yields a non-empty tag, so the tag parameter is never empty.
    return TRY(stream(ctx, "POST", "/images/create", {{"fromImage", ref.name}, {"tag", ref.tag}}));
}

Result<ImageInfo> Client::ImageInspect(const Context& ctx, const std::string& reference) {
    HttpResponse response =
        TRY(call(ctx, "GET", "/images/" + escapeComponent(reference) + "/json"));
    json answer = TRY(parseObject(response.body, "inspect image " + quote(reference)));
    // Labels come from Config.Labels and stay empty when Config is missing or is not an object.
    ImageInfo image{.id = stringField(answer, "Id"), .labels = {}};
    if (auto config = answer.find("Config"); config != answer.end() && config->is_object()) {
        image.labels = stringMap(*config, "Labels");
    }
    return image;
}

// Networks -----------------------------------------------------------------

Result<std::string> Client::NetworkCreate(const Context& ctx, const std::string& name,
                                          const NetworkCreateOptions& options) {
    // Without CheckDuplicate daemons of this API version make a second network
    // of the same name, after which every call by name is ambiguous.
    json body = {{"Name", name},
                 {"CheckDuplicate", true},
                 {"Driver", options.driver},
                 {"Internal", options.internal},
                 {"Labels", options.labels}};
    // The labels map and the Internal flag are always sent, even when empty or false.
    HttpResponse response = TRY(call(ctx, "POST", "/networks/create", {}, &body));
    json answer = TRY(parseObject(response.body, "create network " + quote(name)));
    // Returns the new network's Id, or "" when the answer has no string Id.
    return stringField(answer, "Id");
}

Result<void> Client::NetworkConnect(const Context& ctx, const std::string& network,
                                    const std::string& container) {
    // Only the container is named, so no endpoint settings are sent.
    json body = {{"Container", container}};
    TRY(call(ctx, "POST", "/networks/" + escapeComponent(network) + "/connect", {}, &body));
    return {};
}

Result<void> Client::NetworkRemove(const Context& ctx, const std::string& name) {
    // A network that is already removed counts as removed.
    return goneIsDone(call(ctx, "DELETE", "/networks/" + escapeComponent(name)));
}

// Volumes ------------------------------------------------------------------

Result<Volume> Client::VolumeInspect(const Context& ctx, const std::string& name) {
    HttpResponse response = TRY(call(ctx, "GET", "/volumes/" + escapeComponent(name)));
    return decodeVolume(TRY(parseObject(response.body, "inspect volume " + quote(name))));
}

Result<Volume> Client::VolumeCreate(const Context& ctx, const VolumeCreateOptions& options) {
    // The volume decoded from the daemon's answer is returned, not the options. This matters when
    // Name is empty.
    json body = {{"Name", options.name},
                 {"Driver", options.driver},
                 {"DriverOpts", options.driverOpts},
                 {"Labels", options.labels}};
    HttpResponse response = TRY(call(ctx, "POST", "/volumes/create", {}, &body));
    return decodeVolume(TRY(parseObject(response.body, "create volume " + quote(options.name))));
}

Result<std::vector<Volume>> Client::VolumeList(const Context& ctx,
                                               const std::vector<std::string>& labelFilters) {
    Query query;
    // The filter is left out entirely when no labels are given, so the request carries no filter.
    if (!labelFilters.empty()) query.emplace_back("filters", filterArg({{"label", labelFilters}}));
    HttpResponse response = TRY(call(ctx, "GET", "/volumes", query));
    json answer = TRY(parseObject(response.body, "list volumes"));
    std::vector<Volume> volumes;
    // The list sits under Volumes in an object. A Volumes member that is missing or not an array
    // yields an empty vector.
    if (auto list = answer.find("Volumes"); list != answer.end() && list->is_array()) {
        for (const json& j : *list) {
            if (j.is_object()) volumes.push_back(decodeVolume(j));
        }
    }
    return volumes;
}

Result<void> Client::VolumeRemove(const Context& ctx, const std::string& name, bool force) {
    Query query;
    if (force) query.emplace_back("force", "1");
    // A volume that is already gone counts as removed. force is sent only when true.
    return goneIsDone(call(ctx, "DELETE", "/volumes/" + escapeComponent(name), query));
}

}  // namespace boxwarden::engine
