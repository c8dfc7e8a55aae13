#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mariadb_client/date_time.h"

namespace orvix {
namespace mariadb_client {

// The rows of one query, all held on the client side: reading them makes no
// further call to the server, and the set stays valid when its connection is
// closed, reconnected or destroyed.
//
// Iterate with next(); read the current row's columns by name (as the server
// names them: the alias of "mac_address as mac" is "mac"; names are compared
// exactly). Every getter checks the column's SQL type strictly and throws
// column_exception naming the column, its type and the type that was read:
//
//   getter           column type
//   get_signed8      TINYINT           get_unsigned8    TINYINT UNSIGNED
//   get_signed16     SMALLINT          get_unsigned16   SMALLINT UNSIGNED
//   get_signed32     INT               get_unsigned32   INT UNSIGNED
//   get_signed64     BIGINT            get_unsigned64   BIGINT UNSIGNED
//   get_string       CHAR, VARCHAR, TEXT (any size), ENUM, SET: text, not binary
//   get_date_time    DATETIME, TIMESTAMP (any fractional precision)
//
// NULL: is_null() tells; get_string() reads NULL as the empty text; the number
// and date-time getters throw column_exception for NULL.
//
// A result set is used by one thread at a time.
class result_set
{
public:
    using ptr = std::shared_ptr<result_set>;

    struct impl;
    // Made by connection::query; the implementation type is private to the library.
    explicit result_set(std::unique_ptr<impl> _impl);
    ~result_set();
    result_set(const result_set&) = delete;
    result_set& operator=(const result_set&) = delete;

    // Moves to the next row (the first on the first call); false after the last.
    bool next();

    // The number of rows of the whole result.
    std::uint64_t row_count() const;
    std::size_t column_count() const;
    const std::string& column_name(std::size_t _index) const;
    // Whether the result has a column of this name.
    bool has_column(const std::string& _column) const;

    bool is_null(const std::string& _column) const;

    std::int8_t get_signed8(const std::string& _column) const;
    std::uint8_t get_unsigned8(const std::string& _column) const;
    std::int16_t get_signed16(const std::string& _column) const;
    std::uint16_t get_unsigned16(const std::string& _column) const;
    std::int32_t get_signed32(const std::string& _column) const;
    std::uint32_t get_unsigned32(const std::string& _column) const;
    std::int64_t get_signed64(const std::string& _column) const;
    std::uint64_t get_unsigned64(const std::string& _column) const;
    std::string get_string(const std::string& _column) const;
    date_time get_date_time(const std::string& _column) const;
    // As get_date_time, but a value that names no instant (the zero date, a
    // zero month or day, which the server's default mode accepts) gives none
    // instead of an exception, and its text when _text is given: one such
    // row need not fail a whole result. Another type and NULL still throw.
    std::optional<date_time> try_get_date_time(const std::string& _column, std::string* _text = nullptr) const;

private:
    // The text of a date-time column's value; throws for another type and NULL.
    const char* date_time_text(const std::string& _column, const char* _place, unsigned long& _length) const;

    std::unique_ptr<impl> m_impl;
};

using result_set_ref = result_set::ptr;

}  // namespace mariadb_client
}  // namespace orvix
