/*
 * Formats each message with a local timestamp and writes it to standard error in a single write,
 * taken under a shared mutex.
 */
#include "proxy/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace boxwarden::proxy {

void logLine(std::string_view message) {
    static std::mutex mu;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, so tm_year 126 and tm_mon 9 print as "2026/10".
    std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", local.tm_year + 1900,
                                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                   local.tm_sec, message);
    // Only the write is locked, since formatting needs no shared state.
    std::lock_guard lock(mu);
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace boxwarden::proxy
