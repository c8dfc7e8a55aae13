/*
 * Reads the rows of a stored query result by column name, with strict checks of the column types.
 * The impl constructor copies the column descriptions and builds the name index; next() then moves
 * to a row, and the getters read from it. A getter finds its column through index_of(), checks the
 * type, takes the text from value_of() and converts it. Failures are raised through detail::raise,
 * which writes the error before throwing it. The current row and its lengths are shared state that
 * next() replaces, so next() has to succeed before a value can be read.
 */
#include "mariadb_client/result_set.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#include "errors.h"
#include "mariadb_client/exception.h"
#include "result_set_impl.h"

namespace orvix {
namespace mariadb_client {

namespace {

// The collation number of the binary character set: BINARY, VARBINARY, BLOB.
constexpr unsigned int binary_charset = 63;

// Both signs share one type code, so only this flag tells INT from INT UNSIGNED.
bool is_unsigned(const result_set::impl::column& _column)
{
    return (_column.flags & UNSIGNED_FLAG) != 0;
}

bool is_binary(const result_set::impl::column& _column)
{
    return _column.charset == binary_charset;
}

// The SQL name of the column's type, for messages.
std::string type_name(const result_set::impl::column& _column)
{
    const std::string unsigned_suffix = is_unsigned(_column) ? " UNSIGNED" : "";
    switch (_column.type) {
    case MYSQL_TYPE_TINY: return "TINYINT" + unsigned_suffix;
    case MYSQL_TYPE_SHORT: return "SMALLINT" + unsigned_suffix;
    case MYSQL_TYPE_INT24: return "MEDIUMINT" + unsigned_suffix;
    case MYSQL_TYPE_LONG: return "INT" + unsigned_suffix;
    case MYSQL_TYPE_LONGLONG: return "BIGINT" + unsigned_suffix;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL" + unsigned_suffix;
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2: return "TIMESTAMP";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2: return "TIME";
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2: return "DATETIME";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return is_binary(_column) ? "VARBINARY" : "VARCHAR";
    // ENUM and SET columns can arrive with the plain string type code, so the flags are tested
    // before the character set picks between BINARY and CHAR.
    case MYSQL_TYPE_STRING:
        if (_column.flags & ENUM_FLAG) {
            return "ENUM";
        }
        if (_column.flags & SET_FLAG) {
            return "SET";
        }
        return is_binary(_column) ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return is_binary(_column) ? "BLOB" : "TEXT";
    // A type that has no name here is still reported, by its number.
    default: return "type " + std::to_string(static_cast<int>(_column.type));
    }
}

// Binary strings share these type codes with text, so the character set decides: TEXT and BLOB can
// both arrive as MYSQL_TYPE_BLOB, and only the first passes.
bool is_text(const result_set::impl::column& _column)
{
    switch (_column.type) {
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_JSON: return !is_binary(_column);
    default: return false;
    }
}

// DATE and TIME are left out because parse_date_time() needs both a date and a time of day.
bool is_date_time(const result_set::impl::column& _column)
{
    switch (_column.type) {
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2: return true;
    default: return false;
    }
}

std::string quoted(const std::string& _column)
{
    return "column \"" + _column + "\"";
}

// Does not return, so callers carry on after the check without an else branch. _place is the
// public getter's name, which ends up in the line on standard error.
[[noreturn]] void type_mismatch(const result_set::impl::column& _column, const std::string& _read_as, const char* _place)
{
    detail::raise(column_exception(quoted(_column.name) + " has type " + type_name(_column) + ", but was read as "
                                   + _read_as),
                  _place);
}

// Getters whose result type has no value to stand for NULL end here; callers can test is_null()
// first.
[[noreturn]] void null_value(const result_set::impl::column& _column, const std::string& _read_as, const char* _place)
{
    detail::raise(column_exception(quoted(_column.name) + " is NULL and cannot be read as " + _read_as), _place);
}

// The SQL type that each integer getter reads.
template <typename Integer>
struct integer_column;
// The primary template is only declared, so read_integer() compiles just for the types specialized
// here. The signed and unsigned versions of a width share the type code and differ in the name
// used for messages.
template <>
struct integer_column<std::int8_t>
{
    static constexpr enum_field_types type = MYSQL_TYPE_TINY;
    static constexpr const char* name = "TINYINT";
};
template <>
struct integer_column<std::uint8_t>
{
    static constexpr enum_field_types type = MYSQL_TYPE_TINY;
    static constexpr const char* name = "TINYINT UNSIGNED";
};
template <>
struct integer_column<std::int16_t>
{
    static constexpr enum_field_types type = MYSQL_TYPE_SHORT;
    static constexpr const char* name = "SMALLINT";
};
template <>
struct integer_column<std::uint16_t>
{
    static constexpr enum_field_types type = MYSQL_TYPE_SHORT;
    static constexpr const char* name = "SMALLINT UNSIGNED";
};
template <>
struct integer_column<std::int32_t>
{
    static constexpr enum_field_types type = MYSQL_TYPE_LONG;
    static constexpr const char* name = "INT";
};
template <>
struct integer_column<std::uint32_t>
{
    static constexpr enum_field_types type = MYSQL_TYPE_LONG;
    static constexpr const char* name = "INT UNSIGNED";
};
template <>
struct integer_column<std::int64_t>
{
    static constexpr enum_field_types type = MYSQL_TYPE_LONGLONG;
    static constexpr const char* name = "BIGINT";
};
template <>
struct integer_column<std::uint64_t>
{
    static constexpr enum_field_types type = MYSQL_TYPE_LONGLONG;
    static constexpr const char* name = "BIGINT UNSIGNED";
};

// Converts the text that the server sent for an integer column. The checks run in a fixed order:
// column name, type, current row, NULL, then the number itself. A wrong type is therefore reported
// even when the value is NULL or no row has been fetched.
template <typename Integer>
Integer read_integer(const result_set::impl& _impl, const std::string& _name, const char* _place)
{
    using traits = integer_column<Integer>;
    const std::size_t index = _impl.index_of(_name);
    const auto& column = _impl.m_columns[index];
    // Width and sign must match exactly, and nothing is widened: an INT column read through
    // get_signed64() is refused, although each of its values would fit.
    if (column.type != traits::type || is_unsigned(column) != std::is_unsigned<Integer>::value) {
        type_mismatch(column, traits::name, _place);
    }
    unsigned long length = 0;
    const char* value = _impl.value_of(index, &length);
    if (value == nullptr) {
        null_value(column, traits::name, _place);
    }
    using wide = typename std::conditional<std::is_unsigned<Integer>::value, std::uint64_t, std::int64_t>::type;
    // Parsing at 64 bits lets a value too large for Integer show up in the range check instead of
    // being cut: "300" read as std::int8_t gives 300, which is above 127.
    wide number = 0;
    const auto parsed = std::from_chars(value, value + length, number);
    // from_chars stops at the first character that does not fit, so the end pointer is compared
    // too: "12x" parses as 12 but leaves one character over. A number beyond 64 bits sets ec.
    if (parsed.ec != std::errc() || parsed.ptr != value + length || number < std::numeric_limits<Integer>::min()
        || number > std::numeric_limits<Integer>::max()) {
        detail::raise(column_exception(quoted(column.name) + " holds \"" + std::string(value, length)
                                       + "\", which is not a " + traits::name + " value"),
                      _place);
    }
    return static_cast<Integer>(number);
}

// Reads exactly _digits decimal digits at _text[_position].
bool read_digits(const char* _text, unsigned long _length, std::size_t _position, std::size_t _digits,
                 unsigned int& _value)
{
    // Checked before any character is read, so a short text gives false and _value keeps its old
    // content.
    if (_position + _digits > _length) {
        return false;
    }
    _value = 0;
    for (std::size_t i = _position; i < _position + _digits; ++i) {
        // isdigit is undefined for negative values other than EOF, hence the cast for platforms
        // where char is signed.
        if (!std::isdigit(static_cast<unsigned char>(_text[i]))) {
            return false;
        }
        _value = _value * 10 + static_cast<unsigned int>(_text[i] - '0');
    }
    return true;
}

// Parses "YYYY-MM-DD HH:MM:SS[.f...]", the text form of DATETIME and TIMESTAMP.
bool parse_date_time(const char* _text, unsigned long _length, date_time& _result)
{
    unsigned int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The fixed part is 19 characters long. Its length is tested first, and || stops at the first
    // failure, so the separator positions up to 16 are within the text.
    if (_length < 19 || !read_digits(_text, _length, 0, 4, year) || _text[4] != '-'
        || !read_digits(_text, _length, 5, 2, month) || _text[7] != '-' || !read_digits(_text, _length, 8, 2, day)
        || _text[10] != ' ' || !read_digits(_text, _length, 11, 2, hour) || _text[13] != ':'
        || !read_digits(_text, _length, 14, 2, minute) || _text[16] != ':'
        || !read_digits(_text, _length, 17, 2, second)) {
        return false;
    }
    unsigned int millisecond = 0;
    if (_length > 19) {
        // The point is character 19 and the digits start at 20. The length is at least 20 here, so
        // the subtraction cannot wrap; a point with nothing behind it gives 0 digits and is
        // refused.
        const std::size_t digits = _length - 20;
        if (_text[19] != '.' || digits == 0 || digits > 6) {
            return false;
        }
        unsigned int fraction = 0;
        if (!read_digits(_text, _length, 20, digits, fraction)) {
            return false;
        }
        // Milliseconds are the first three digits of the fraction; finer ones are cut off.
        for (std::size_t i = digits; i < 3; ++i) {
            // Short fractions are scaled up by their missing digits: ".5" is read as 5 and becomes
            // 50, then 500 milliseconds.
            fraction *= 10;
        }
        // Long fractions lose one digit per round: ".123987" is read as 123987 and ends as 123
        // after three divisions, without rounding.
        for (std::size_t i = 3; i < digits; ++i) {
            fraction /= 10;
        }
        millisecond = fraction;
    }
    // The zero date and other values that name no real instant are refused.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    // The result is written only after every check has passed, so a refused text leaves it as it
    // was. The checks also keep each value small enough for its narrower type.
    _result.year = static_cast<std::uint16_t>(year);
    _result.month = static_cast<std::uint8_t>(month);
    _result.day = static_cast<std::uint8_t>(day);
    _result.hour = static_cast<std::uint8_t>(hour);
    _result.minute = static_cast<std::uint8_t>(minute);
    _result.second = static_cast<std::uint8_t>(second);
    _result.millisecond = static_cast<std::uint16_t>(millisecond);
    return true;
}

}  // namespace

// Copies names, types, flags and character sets once, so that later lookups need no library calls.
// A null result leaves the set without columns, and next() then returns false.
result_set::impl::impl(result_ptr _result)
    : m_result(std::move(_result))
{
    if (m_result == nullptr) {
        return;
    }
    const unsigned int count = mysql_num_fields(m_result.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(m_result.get());
    m_columns.reserve(count);
    for (unsigned int i = 0; i < count; ++i) {
        m_columns.push_back(column{std::string(fields[i].name, fields[i].name_length), fields[i].type,
                                   fields[i].flags, fields[i].charsetnr});
        const auto inserted = m_index.emplace(m_columns.back().name, i);
        if (!inserted.second) {
            // emplace keeps the entry that is already there, so a repeated name is turned into the
            // npos mark. A third column of that name finds the mark and sets it again.
            inserted.first->second = std::string::npos;
        }
    }
}

// Names are compared exactly, including case. The npos mark has to be caught here, since callers
// use the returned index directly on m_columns and the row.
std::size_t result_set::impl::index_of(const std::string& _column) const
{
    const auto found = m_index.find(_column);
    if (found == m_index.end()) {
        detail::raise(column_exception("the result has no " + quoted(_column)), "result_set");
    }
    if (found->second == std::string::npos) {
        detail::raise(column_exception("the result has more than one " + quoted(_column)
                                       + "; give the columns distinct names"),
                      "result_set");
    }
    return found->second;
}

// The pointer refers to memory of the stored result and is not the caller's to free. The length
// must be used with it, because binary or text values may contain zero bytes.
const char* result_set::impl::value_of(std::size_t _index, unsigned long* _length) const
{
    // m_row is null both before the first next() and after the last row; m_started tells the two
    // apart for the message.
    if (m_row == nullptr) {
        detail::raise(column_exception(m_started ? "there is no row after the last one"
                                                 : "no row has been fetched yet: call next() first"),
                      "result_set");
    }
    *_length = m_lengths[_index];
    return m_row[_index];
}

result_set::result_set(std::unique_ptr<impl> _impl)
    : m_impl(std::move(_impl))
{
}

// Defined here, where impl is a complete type, because the unique_ptr needs its full definition to
// delete it.
result_set::~result_set() = default;

// Moves to the next row and returns false when there is none, after which reading a value throws.
bool result_set::next()
{
    m_impl->m_started = true;
    if (m_impl->m_result == nullptr) {
        return false;
    }
    m_impl->m_row = mysql_fetch_row(m_impl->m_result.get());
    // The lengths belong to the row just fetched, so they are taken again after each fetch and
    // dropped together with the row at the end.
    m_impl->m_lengths = m_impl->m_row != nullptr ? mysql_fetch_lengths(m_impl->m_result.get()) : nullptr;
    return m_impl->m_row != nullptr;
}

// The rows are already stored on the client, so the total is known before the first next() and
// does not change while reading.
std::uint64_t result_set::row_count() const
{
    return m_impl->m_result != nullptr ? mysql_num_rows(m_impl->m_result.get()) : 0;
}

std::size_t result_set::column_count() const
{
    return m_impl->m_columns.size();
}

// Counts from 0, so with 3 columns the valid indexes are 0 to 2.
const std::string& result_set::column_name(std::size_t _index) const
{
    if (_index >= m_impl->m_columns.size()) {
        detail::raise(column_exception("the result has no column number " + std::to_string(_index) + " (it has "
                                       + std::to_string(m_impl->m_columns.size()) + ")"),
                      "result_set::column_name");
    }
    return m_impl->m_columns[_index].name;
}

// Also true for a name that several columns share, although index_of() throws when such a name is
// read.
bool result_set::has_column(const std::string& _column) const
{
    return m_impl->m_index.count(_column) != 0;
}

// Works for a column of any type, but needs a current row and a unique name like the getters.
bool result_set::is_null(const std::string& _column) const
{
    unsigned long length = 0;
    return m_impl->value_of(m_impl->index_of(_column), &length) == nullptr;
}

std::int8_t result_set::get_signed8(const std::string& _column) const
{
    return read_integer<std::int8_t>(*m_impl, _column, "result_set::get_signed8");
}

std::uint8_t result_set::get_unsigned8(const std::string& _column) const
{
    return read_integer<std::uint8_t>(*m_impl, _column, "result_set::get_unsigned8");
}

std::int16_t result_set::get_signed16(const std::string& _column) const
{
    return read_integer<std::int16_t>(*m_impl, _column, "result_set::get_signed16");
}

std::uint16_t result_set::get_unsigned16(const std::string& _column) const
{
    return read_integer<std::uint16_t>(*m_impl, _column, "result_set::get_unsigned16");
}

std::int32_t result_set::get_signed32(const std::string& _column) const
{
    return read_integer<std::int32_t>(*m_impl, _column, "result_set::get_signed32");
}

std::uint32_t result_set::get_unsigned32(const std::string& _column) const
{
    return read_integer<std::uint32_t>(*m_impl, _column, "result_set::get_unsigned32");
}

std::int64_t result_set::get_signed64(const std::string& _column) const
{
    return read_integer<std::int64_t>(*m_impl, _column, "result_set::get_signed64");
}

std::uint64_t result_set::get_unsigned64(const std::string& _column) const
{
    return read_integer<std::uint64_t>(*m_impl, _column, "result_set::get_unsigned64");
}

// NULL comes back as an empty string, unlike in the integer and date-time getters, which throw;
// is_null() tells the two apart.
std::string result_set::get_string(const std::string& _column) const
{
    const std::size_t index = m_impl->index_of(_column);
    const auto& column = m_impl->m_columns[index];
    if (!is_text(column)) {
        type_mismatch(column, "text (CHAR, VARCHAR or TEXT)", "result_set::get_string");
    }
    unsigned long length = 0;
    const char* value = m_impl->value_of(index, &length);
    return value != nullptr ? std::string(value, length) : std::string();
}

// Throws for text that cannot be parsed, such as the zero date; try_get_date_time() is the variant
// for columns where such values are expected.
date_time result_set::get_date_time(const std::string& _column) const
{
    unsigned long length = 0;
    const char* value = date_time_text(_column, "result_set::get_date_time", length);
    date_time result;
    if (!parse_date_time(value, length, result)) {
        detail::raise(column_exception(quoted(m_impl->m_columns[m_impl->index_of(_column)].name) + " holds \""
                                       + std::string(value, length) + "\", which is not a date-time that can be read"),
                      "result_set::get_date_time");
    }
    return result;
}

// Only text that cannot be parsed gives nullopt. A missing column, a wrong type, NULL or no
// current row still throws, as in get_date_time().
std::optional<date_time> result_set::try_get_date_time(const std::string& _column, std::string* _text) const
{
    unsigned long length = 0;
    const char* value = date_time_text(_column, "result_set::try_get_date_time", length);
    date_time result;
    if (!parse_date_time(value, length, result)) {
        // The raw text is handed over only on failure; after a success *_text is unchanged, and a
        // null pointer means that the caller does not want it.
        if (_text != nullptr) {
            _text->assign(value, length);
        }
        return std::nullopt;
    }
    return result;
}

// Shared front part of both date-time getters. It returns a non-null pointer into the current row
// and sets _length, or throws with _place naming the getter that was called.
const char* result_set::date_time_text(const std::string& _column, const char* _place, unsigned long& _length) const
{
    static const std::string read_as = "DATETIME or TIMESTAMP";
    const std::size_t index = m_impl->index_of(_column);
    const auto& column = m_impl->m_columns[index];
    if (!is_date_time(column)) {
        type_mismatch(column, read_as, _place);
    }
    const char* value = m_impl->value_of(index, &_length);
    if (value == nullptr) {
        null_value(column, read_as, _place);
    }
    return value;
}

}  // namespace mariadb_client
}  // namespace orvix
