// The rows of the sandboxes table, as the store reads and writes them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/time.h"

namespace boxwarden::store {

// One stored definition.
struct SandboxRow {
    std::string Name{};
    std::string Spec{};  // canonical YAML
    Time CreatedAt{};
    Time UpdatedAt{};
};

// One save of a definition and its secrets.
struct SandboxWrite {
    std::string Name{};
    std::string Spec{};
    bool Create = false;                              // refuse with ErrExists when the name exists
    std::vector<std::string> Declared{};              // stored secrets of other names are removed
    std::map<std::string, std::string> SetSecrets{};  // name -> value
    std::vector<std::string> ClearSecrets{};
};

}  // namespace boxwarden::store
