// The proxy's diagnostic log: each message one line on standard error,
// preceded by the local date and time ("2026/10/18 22:41:37 ").
#pragma once

#include <string_view>

namespace boxwarden::proxy {

void logLine(std::string_view message);

}  // namespace boxwarden::proxy
