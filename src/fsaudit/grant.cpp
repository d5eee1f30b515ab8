/*
 * Turns a Grant into its colon-joined text and back.
 */
#include "fsaudit/grant.h"

#include <fmt/format.h>

#include <vector>

namespace boxwarden::fsaudit {

std::string Grant::format() const {
    return fmt::format("{}:{}:{}:{}", Staging, Mount, Mode, LogMode);
}

std::optional<Grant> Grant::parse(std::string_view text) {
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        const auto colon = text.find(':', start);
        // When no colon is left, the count is huge and substr takes the rest: "a:b:c:d" gives four
        // fields, "a:b:c" three.
        fields.emplace_back(text.substr(start, colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (fields.size() != 4) return std::nullopt;
    return Grant{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                 std::move(fields[3])};
}

}  // namespace boxwarden::fsaudit
