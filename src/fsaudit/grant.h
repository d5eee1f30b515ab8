// One audited grant as the supervisor receives it on its command line:
// "staging:mount:mode:logmode". The engine writes it with format() and the
// supervisor reads it with parse(), so both sides agree on the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace boxwarden::fsaudit {

struct Grant {
    std::string Staging;  // the directory whose contents are shown (below /run/boxwarden)
    std::string Mount;    // the mount path that the agent sees
    std::string Mode;     // "rw" or "ro"; carried for information only
    std::string LogMode;  // "full" or "metadata"

    // The four fields joined with colons. None may hold a colon: the
    // definition's validation refuses one in mount paths, and staging paths
    // are the engine's own.
    std::string format() const;

    // Splits `text` at every colon; nothing unless that gives exactly four fields.
    static std::optional<Grant> parse(std::string_view text);

    bool operator==(const Grant&) const = default;
};

}  // namespace boxwarden::fsaudit
