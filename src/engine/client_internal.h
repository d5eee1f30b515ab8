// What the client's files share: reading the daemon's JSON answers (fields
// that are missing or of another type read as empty, since the daemon leaves
// out what does not apply) and the rule for removals.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/transport.h"

namespace boxwarden::engine {

// The answer as a JSON object; `what` ("inspect container \"x\"") names the
// call in the error when it is not one.
Result<nlohmann::json> parseObject(std::string_view body, std::string_view what);

// The string member `key` of `object`, or "".
std::string stringField(const nlohmann::json& object, const char* key);

// The string members of the object member `key` of `object` (labels,
// options); other members are passed over.
std::map<std::string, std::string> stringMap(const nlohmann::json& object, const char* key);

// Docker's filter parameter: {"key": {"value": true, ...}, ...}.
std::string filterArg(const std::map<std::string, std::vector<std::string>>& filters);

// The result of a removal or stop, in which an object that is already gone
// counts as done.
Result<void> goneIsDone(Result<HttpResponse> response);

}  // namespace boxwarden::engine
