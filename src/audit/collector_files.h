// The files of the audit pipeline under the data directory: the event file
// that the supervisor appends to, the collector process's log and its status
// file, and the warnings that `logs` derives from status files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "audit/collector.h"

namespace boxwarden::audit {

// <dataDir>/fsevents/<sandbox>.jsonl
std::string eventFilePath(std::string_view dataDir, std::string_view sandbox);
// <dataDir>/collector/<sandbox>.log
std::string CollectorLogPath(std::string_view dataDir, std::string_view sandbox);
// <dataDir>/collector/<sandbox>.status.json
std::string CollectorStatusPath(std::string_view dataDir, std::string_view sandbox);

// The status as one compact JSON object: "ok", "lastError" (only when not
// empty), "errorAt", "stored", "skipped".
std::string encodeStatus(const Status& status);

// Replaces the status file at `path` whole. Failures are ignored: a reader
// sees the previous file or the new one, never part of one. Writes from
// several threads run one at a time, so the last call made is what stays.
void writeStatus(const std::string& path, const Status& status);

// The warnings about collectors that could not store or read audit lines:
// of `sandbox`, or of every sandbox with a status file when it is empty, in
// the order of the file names. Unreadable status files give none.
std::vector<std::string> collectorProblems(std::string_view dataDir, std::string_view sandbox);

}  // namespace boxwarden::audit
