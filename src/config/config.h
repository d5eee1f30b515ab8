// The sandbox definition: its record, strict decoding from YAML, the canonical
// YAML text that is stored and compared, validation with its defaults, and the
// conversion of the limits into the numbers that Docker takes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace boxwarden::config {

struct Metadata {
    std::string Name;

    bool operator==(const Metadata&) const = default;
};

struct EnvSpec {
    std::map<std::string, std::string> Set;
    std::vector<std::string> Secrets;
    // Accepted on input only: validation always empties it.
    std::vector<std::string> Allow;

    bool operator==(const EnvSpec&) const = default;
};

struct Agent {
    std::vector<std::string> Command;
    std::string Workdir;
    EnvSpec Env;

    bool operator==(const Agent&) const = default;
};

struct FSGrant {
    std::string HostPath;
    std::string MountPath;
    std::string Mode;  // "rw" or "ro"
    std::string Log;   // "full", "metadata" or "off"

    bool operator==(const FSGrant&) const = default;
};

struct Filesystem {
    std::vector<FSGrant> Grants;

    bool operator==(const Filesystem&) const = default;
};

struct NetGrant {
    std::string Host;
    // Wider than a port so that an out-of-range value reaches validation whole.
    std::vector<std::int64_t> Ports;
    std::string Log;  // "metadata"

    bool operator==(const NetGrant&) const = default;
};

struct Network {
    std::string Default;
    std::vector<NetGrant> Grants;

    bool operator==(const Network&) const = default;
};

struct Limits {
    std::string CPU;     // number of CPUs as text; empty: no limit
    std::string Memory;  // bytes with an optional unit suffix; empty: no limit

    // Billionths of a CPU, 0 without a limit.
    Result<std::int64_t> CPUNano() const;
    // Bytes, 0 without a limit.
    Result<std::int64_t> MemoryBytes() const;

    bool operator==(const Limits&) const = default;
};

struct Spec {
    std::string Image;
    config::Agent Agent;
    config::Filesystem Filesystem;
    config::Network Network;
    config::Limits Limits;
    std::string OnViolation;

    bool operator==(const Spec&) const = default;
};

struct Sandbox {
    std::string APIVersion;
    std::string Kind;
    config::Metadata Metadata;
    config::Spec Spec;

    // Checks the record, fills in defaults, upgrades older spellings and
    // cleans container paths, in place; stops at the first failing rule.
    Result<void> Validate();

    // The canonical YAML text: the same record always gives the same bytes.
    Result<std::string> YAML() const;

    // Checks every grant's host folder on this machine, in list order.
    Result<void> CheckHost() const;

    bool operator==(const Sandbox&) const = default;
};

// Reads, decodes and validates the definition in the file at `path`.
Result<Sandbox> Load(const std::string& path);

// Decodes the first YAML document of `data` strictly and validates it.
Result<Sandbox> Parse(std::string_view data);

// Nothing when `path` is a full path naming a folder that can be read.
Result<void> CheckFolder(const std::string& path);

// Container paths that the sandbox itself uses; no grant may overlap them.
inline constexpr std::array<std::string_view, 6> ReservedPaths = {
    "/proc", "/sys", "/dev", "/run/boxwarden", "/home/node", "/usr/local/bin/boxwarden",
};

}  // namespace boxwarden::config
