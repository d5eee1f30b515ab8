// Definitions as code: `apply` brings the store in line with a definition
// file, `plan` shows what apply would change, `export` prints what is stored.
// apply and plan compare canonical texts, never records.
#pragma once

#include <string>
#include <string_view>

#include "cli/commands.h"
#include "config/config.h"

namespace boxwarden::cli {

Result<void> cmdApply(const Context& ctx, Args args);
Result<void> cmdPlan(const Context& ctx, Args args);
Result<void> cmdExport(Args args);

// What apply and plan work on.
struct diffInput {
    config::Sandbox sb;     // the file's definition, validated
    std::string name;       // its metadata.name
    std::string canonical;  // the canonical text of sb
    std::string stored;     // the stored text; empty when none is stored
};

// Loads and validates the file and reads what the store holds for its name.
Result<diffInput> loadForDiff(const std::string& path);

// A note on standard error when the sandbox runs, since a saved definition
// takes effect only at its next start. Silent when no engine answers.
void warnIfRunning(const Context& ctx, std::string_view name);

}  // namespace boxwarden::cli
