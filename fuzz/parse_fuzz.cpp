// Parse must refuse any input cleanly, and whatever it accepts must be written
// in a canonical form that reads back to the same record and the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using boxwarden::config::Parse;
    auto parsed = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    auto text = parsed->YAML();
    if (!text) std::abort();
    auto again = Parse(*text);
    if (!again || !(*again == *parsed)) std::abort();
    auto second = again->YAML();
    if (!second || *second != *text) std::abort();
    return 0;
}
