/*
 * Makes run identifiers from random bytes and gives Sink a default group append that hands each
 * event, in order, to the single-event method for its kind. Identifiers come from getrandom(2),
 * with /dev/urandom used when that call fails for any reason other than an interruption. When
 * neither source can fill all eight bytes, the process aborts.
 */
#include "audit/event.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"

namespace boxwarden::audit {

std::string NewRunID() {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    unsigned char bytes[8];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted, so the loop asks again for
    // the remainder until all eight are filled.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            // A kernel without getrandom(2): the device gives the same bytes.
            FileDescriptor urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
            while (urandom && got < sizeof bytes) {
                const ssize_t r = ::read(urandom.get(), bytes + got, sizeof bytes - got);
                if (r > 0)
                    got += static_cast<std::size_t>(r);
                else if (r == 0 || errno != EINTR)
                    std::abort();  // no random source at all
            }
            // After the fallback loop, either all bytes are in or the process stops, so the outer
            // loop always ends here.
            if (got < sizeof bytes) std::abort();
        }
    }
    std::string id;
    id.reserve(16);
    // Each byte becomes two digits, high nibble first: 0xa3 gives "a3", so eight bytes give
    // sixteen characters.
    for (unsigned char b : bytes) {
        id += kHexDigits[b >> 4];
        id += kHexDigits[b & 0xF];
    }
    return id;
}

Result<void> Sink::AppendAll(std::span<const Event> events) {
    for (const Event& event : events) {
        // The variant holds only these two kinds, so anything that is not a NetEvent is an
        // FsEvent; TRY returns the first failure and leaves later events unappended.
        if (const auto* net = std::get_if<NetEvent>(&event)) {
            TRY(AppendNet(*net));
        } else {
            TRY(AppendFs(std::get<FsEvent>(event)));
        }
    }
    return {};
}

}  // namespace boxwarden::audit
