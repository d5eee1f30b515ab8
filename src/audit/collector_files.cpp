#include "audit/collector_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/files.h"

namespace boxwarden::audit {

namespace {

constexpr std::string_view kStatusSuffix = ".status.json";

std::string join(std::string_view dataDir, std::string_view folder, std::string_view name,
                 std::string_view suffix) {
    std::string path(dataDir);
    if (!path.empty() && path.back() != '/') path += '/';
    path.append(folder).append("/").append(name).append(suffix);
    return path;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string encodeTime(Time t) {
    // The zero time means "never"; it is written in UTC whatever the zone.
    return t.isZero() ? formatUTC(t) : formatLocal(t);
}

// A status file as read back: the record, and its "errorAt" text cut to the
// second with the offset it was written with.
struct StoredStatus {
    Status status;
    std::string errorAt;
};

// "2026-10-18T22:41:37.25+02:00" -> "2026-10-18T22:41:37+02:00"; a zero
// offset is written "Z".
std::string toSecondWithOffset(std::string_view text) {
    std::string out(text.substr(0, 19));
    out[10] = 'T';
    std::string_view rest = text.substr(19);
    if (!rest.empty() && rest[0] == '.') {
        rest.remove_prefix(1);
        while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') rest.remove_prefix(1);
    }
    if (rest == "Z" || rest == "z" || rest == "+00:00" || rest == "-00:00") return out + "Z";
    return out.append(rest);
}

std::optional<StoredStatus> decodeStatus(const std::string& text) {
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    StoredStatus out;
    out.status.OK = false;  // a missing member reads as its zero value
    out.errorAt = formatUTC(Time());
    for (const auto& [key, value] : doc.items()) {
        if (value.is_null()) continue;
        if (key == "ok") {
            if (!value.is_boolean()) return std::nullopt;
            out.status.OK = value.get<bool>();
        } else if (key == "lastError") {
            if (!value.is_string()) return std::nullopt;
            out.status.LastError = value.get<std::string>();
        } else if (key == "errorAt") {
            if (!value.is_string()) return std::nullopt;
            const auto& text = value.get_ref<const std::string&>();
            auto t = parseRFC3339(text);
            if (!t) return std::nullopt;
            out.status.ErrorAt = *t;
            out.errorAt = toSecondWithOffset(text);
        } else if (key == "stored" || key == "skipped") {
            if (!value.is_number_integer()) return std::nullopt;
            if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)
                return std::nullopt;
            (key == "stored" ? out.status.Stored : out.status.Skipped) = value.get<std::int64_t>();
        }
    }
    return out;
}

// The status files to look at, in the order of their names.
std::vector<std::string> statusFiles(std::string_view dataDir, std::string_view sandbox) {
    if (!sandbox.empty()) {
        // The name is taken as a name, never as a pattern or a path: no
        // sandbox name holds a slash.
        if (sandbox.find('/') != std::string_view::npos) return {};
        return {CollectorStatusPath(dataDir, sandbox)};
    }
    const std::string folder = folderOf(CollectorStatusPath(dataDir, "x"));
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.size() >= kStatusSuffix.size() && name.ends_with(kStatusSuffix))
                names.emplace_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (auto& name : names) name = folder + "/" + name;
    return names;
}

}  // namespace

std::string eventFilePath(std::string_view dataDir, std::string_view sandbox) {
    return join(dataDir, "fsevents", sandbox, ".jsonl");
}

std::string CollectorLogPath(std::string_view dataDir, std::string_view sandbox) {
    return join(dataDir, "collector", sandbox, ".log");
}

std::string CollectorStatusPath(std::string_view dataDir, std::string_view sandbox) {
    return join(dataDir, "collector", sandbox, kStatusSuffix);
}

std::string encodeStatus(const Status& status) {
    nlohmann::ordered_json doc;
    doc["ok"] = status.OK;
    if (!status.LastError.empty()) doc["lastError"] = status.LastError;
    doc["errorAt"] = encodeTime(status.ErrorAt);
    doc["stored"] = status.Stored;
    doc["skipped"] = status.Skipped;
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void writeStatus(const std::string& path, const Status& status) {
    // The collector reports from two threads; both would write the same
    // ".tmp" file, so the writes take turns.
    static std::mutex writing;
    const std::string data = encodeStatus(status);
    std::lock_guard lock(writing);
    (void)makeDirs(folderOf(path));
    // No fsync: the file is rewritten for every change once something went
    // wrong, and a reader needs only one whole record, which the rename gives.
    (void)writeFileAtomic(path, data, 0600, Durability::Unsynced);
}

std::vector<std::string> collectorProblems(std::string_view dataDir, std::string_view sandbox) {
    std::vector<std::string> warnings;
    for (const std::string& path : statusFiles(dataDir, sandbox)) {
        auto text = readFile(path);
        if (!text) continue;
        auto stored = decodeStatus(*text);
        if (!stored) continue;
        const std::string_view file = std::string_view(path).substr(path.find_last_of('/') + 1);
        const std::string_view name = file.substr(0, file.size() - kStatusSuffix.size());
        const Status& s = stored->status;
        if (!s.OK) {
            warnings.push_back(fmt::format("{}: audit records could not be stored ({}, {})", name,
                                           s.LastError, stored->errorAt));
        } else if (s.Skipped > 0) {
            warnings.push_back(fmt::format("{}: {} audit line(s) could not be read ({})", name,
                                           s.Skipped, s.LastError));
        }
    }
    return warnings;
}

}  // namespace boxwarden::audit
