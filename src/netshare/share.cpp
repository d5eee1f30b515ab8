/*
 * Parses UNC host paths into Share records; Of only wraps parseUNC in a Result.
 */
#include "netshare/share.h"

#include <vector>

namespace boxwarden::netshare {

std::optional<Share> parseUNC(std::string_view path) {
    std::string p(path);
    // Backslashes become slashes, so mixed separators split alike.
    for (char& c : p) {
        if (c == '\\') c = '/';
    }
    if (!p.starts_with("//")) return std::nullopt;

    std::vector<std::string_view> pieces;
    std::string_view rest = std::string_view(p).substr(2);
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        // For example, "\\srv\data\.\a//b" yields the pieces srv, data, a and b: Server "srv",
        // Name "data", Path "a/b".
        if (!piece.empty() && piece != ".") pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // "//srv" or "//" give fewer than two pieces, so they are no share.
    if (pieces.size() < 2) return std::nullopt;

    Share share{.Server = std::string(pieces[0]), .Name = std::string(pieces[1]), .Path = {}};
    for (std::size_t i = 2; i < pieces.size(); ++i) {
        if (i > 2) share.Path += '/';
        share.Path += pieces[i];
    }
    return share;
}

Result<std::optional<Share>> Of(std::string_view hostPath) {
    return parseUNC(hostPath);
}

}  // namespace boxwarden::netshare
