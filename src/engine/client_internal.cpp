/*
 * Holds the helpers that the client's files share: reading the daemon's JSON answers and treating
 * a missing object as success.
 */
#include "engine/client_internal.h"

#include "engine/docker.h"

namespace boxwarden::engine {

using nlohmann::json;

Result<json> parseObject(std::string_view body, std::string_view what) {
    // Parsing without exceptions yields a discarded value on bad input, which is not an object, so
    // malformed bodies and non-object bodies fail alike.
    json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object()) return fail("{}: the daemon's answer is not a JSON object", what);
    return parsed;
}

std::string stringField(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::map<std::string, std::string> stringMap(const json& object, const char* key) {
    std::map<std::string, std::string> out;
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return out;
    for (const auto& [name, value] : it->items()) {
        if (value.is_string()) out.emplace(name, value.get<std::string>());
    }
    return out;
}

std::string filterArg(const std::map<std::string, std::vector<std::string>>& filters) {
    json arg = json::object();
    for (const auto& [key, values] : filters) {
        json& set = arg[key] = json::object();
        // Each value becomes a key mapped to true, so {"label": ["a=1"]} becomes
        // {"label":{"a=1":true}} and duplicate values collapse into one.
        for (const auto& value : values) set[value] = true;
    }
    return arg.dump();
}

Result<void> goneIsDone(Result<HttpResponse> response) {
    // Only a not-found error is swallowed; every other error passes through.
    if (!response && !is(response.error(), ErrNotFound)) return fail(std::move(response).error());
    return {};
}

}  // namespace boxwarden::engine
