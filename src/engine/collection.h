// STUB-COLLECTION
#pragma once
#include <string>

#include "base/error.h"
namespace boxwarden::engine {
Result<void> spawnCollector(const std::string& name, const std::string& executable = {});
}
