/*
 * Lexical path helpers: cleanPath normalises a path by splitting it on slashes, and overlaps
 * compares two paths, expected to be cleaned already, by prefix.
 */
#include "base/path.h"

#include <vector>

namespace boxwarden {

std::string cleanPath(std::string_view path) {
    const bool rooted = path.starts_with('/');
    std::vector<std::string_view> elements;
    std::size_t dotdots = 0;  // leading ".." of a relative path, which stay
    for (std::size_t i = 0; i <= path.size();) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view e = path.substr(i, j - i);
        i = j + 1;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // Only elements after the kept leading ".." can be removed: "a/../../b" pops a, then
            // keeps ".." and gives "../b"; a rooted path drops the extra "..", so "/../x" gives
            // "/x".
            if (elements.size() > dotdots) {
                elements.pop_back();
            } else if (!rooted) {
                elements.push_back(e);
                ++dotdots;
            }
            continue;
        }
        elements.push_back(e);
    }
    std::string out;
    out.reserve(path.size() + 1);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (rooted || i > 0) out.push_back('/');
        out.append(elements[i].data(), elements[i].size());
    }
    if (out.empty()) out.push_back(rooted ? '/' : '.');
    return out;
}

bool overlaps(std::string_view a, std::string_view b) {
    if (a == b || a == "/" || b == "/") return true;
    auto inside = [](std::string_view inner, std::string_view outer) {
        // The '/' after the prefix keeps "/a/bc" from counting as inside "/a/b".
        return inner.size() > outer.size() && inner.starts_with(outer) &&
               inner[outer.size()] == '/';
    };
    return inside(a, b) || inside(b, a);
}

}  // namespace boxwarden
