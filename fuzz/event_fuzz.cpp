// The collector reads lines that a compromised container may have written:
// the event reader must refuse anything malformed cleanly, and an event it
// accepts must be written back as a line that reads to the same event, and
// that line must be written again byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "audit/event_line.h"

namespace {

template <class Event, class Decode>
void roundTrip(std::string_view line, Decode decode) {
    auto event = decode(line);
    if (!event) return;
    const std::string text = boxwarden::audit::encodeLine(*event);
    if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) std::abort();
    auto again = decode(std::string_view(text).substr(0, text.size() - 1));
    if (!again) std::abort();
    // The time is written in UTC with its fraction trimmed: the same instant.
    if (!(*again == *event)) std::abort();
    if (boxwarden::audit::encodeLine(*again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace boxwarden::audit;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    (void)readType(line);
    roundTrip<NetEvent>(line, [](std::string_view l) { return decodeNet(l); });
    roundTrip<FsEvent>(line, [](std::string_view l) { return decodeFs(l); });
    return 0;
}
