// Building the audit log's read queries: filters as bound parameters, paging
// by id, and the "most recent rows" form that reads backwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace boxwarden::store {

using Param = std::variant<std::int64_t, std::string>;

struct PageQuery {
    std::string sql;
    std::vector<Param> params;
};

// `s` as a literal for LIKE ... ESCAPE '\': backslash, "%" and "_" escaped.
std::string escapeLike(std::string_view s);

// The query over `table` with `clause` ("WHERE 1=1 AND ...") and its
// parameters, bounded by afterID, and then either the `last` most recent rows
// (last >= 1) or at most `limit` rows from the oldest (limit >= 1); rows in
// ascending id either way.
PageQuery pageQuery(std::string_view columns, std::string_view table, std::string clause,
                    std::vector<Param> params, std::int64_t afterID, int limit, int last);

}  // namespace boxwarden::store
