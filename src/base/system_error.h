// Failures reported by Boost.Asio and Beast, in this program's words.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace boxwarden {

// System errors as errnoMessage words them ("connection refused"), a timer
// that ran out as "i/o timeout", and the libraries' other messages begun in
// lower case like every message of ours (unless they begin with an acronym).
std::string describe(const boost::system::error_code& ec);

}  // namespace boxwarden
