/*
 * Maps a Boost error code to message text: system codes through errnoMessage, Beast timeouts to a
 * fixed phrase, anything else lowercased.
 */
#include "base/system_error.h"

#include <boost/beast/core/error.hpp>

#include "base/error.h"

namespace boxwarden {

std::string describe(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return errnoMessage(ec.value());
    if (ec == boost::beast::error::timeout) return "i/o timeout";
    return lowerInitial(ec.message());
}

}  // namespace boxwarden
