#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace orvix {
namespace mariadb_client {

// A DATETIME or TIMESTAMP column value as the server sends it, broken down,
// with millisecond precision (finer digits are cut off, not rounded). It carries
// no time zone: the value is what the column holds in the session's time zone
// (DATETIME is stored as written; TIMESTAMP is shown in the session time zone).
struct date_time
{
    std::uint16_t year = 0;
    std::uint8_t month = 0;   // 1..12
    std::uint8_t day = 0;     // 1..31
    std::uint8_t hour = 0;    // 0..23
    std::uint8_t minute = 0;  // 0..59
    std::uint8_t second = 0;  // 0..59
    std::uint16_t millisecond = 0;  // 0..999

    // "YYYY-MM-DD HH:MM:SS.mmm"
    std::string to_string() const;
};

bool operator==(const date_time& _left, const date_time& _right);
bool operator!=(const date_time& _left, const date_time& _right);
std::ostream& operator<<(std::ostream& _os, const date_time& _value);

}  // namespace mariadb_client
}  // namespace orvix
