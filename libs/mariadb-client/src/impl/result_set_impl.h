#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <mysql.h>

#include "mariadb_client/result_set.h"

namespace orvix {
namespace mariadb_client {

struct free_result
{
    void operator()(MYSQL_RES* _result) const { mysql_free_result(_result); }
};
using result_ptr = std::unique_ptr<MYSQL_RES, free_result>;

// The stored result of one query (mysql_store_result), owned.
struct result_set::impl
{
    // _result may be null for a statement without rows.
    explicit impl(result_ptr _result);

    struct column
    {
        std::string name;
        enum_field_types type;
        unsigned int flags;
        unsigned int charset;
    };

    // The index of the column of that name; throws column_exception when the
    // result has none, or more than one.
    std::size_t index_of(const std::string& _column) const;
    // The current row's value of the column, or null for NULL; throws when
    // there is no current row.
    const char* value_of(std::size_t _index, unsigned long* _length) const;

    result_ptr m_result;
    std::vector<column> m_columns;
    // Name -> index; an index of npos marks a name used by several columns.
    std::unordered_map<std::string, std::size_t> m_index;
    MYSQL_ROW m_row = nullptr;
    unsigned long* m_lengths = nullptr;
    bool m_started = false;
};

}  // namespace mariadb_client
}  // namespace orvix
