/*
 * Formats a date_time as text and compares two of them field by field. Streaming goes through
 * to_string(), so both give the same text, and != negates ==, so the two operators cannot
 * disagree.
 */
#include "mariadb_client/date_time.h"

#include <cstdio>
#include <ostream>
#include <tuple>

namespace orvix {
namespace mariadb_client {

std::string date_time::to_string() const
{
    char text[32];
    // Zero padding writes month 3 as 03 and millisecond 45 as 045; with a four-digit year the text
    // takes 23 characters plus the terminator.
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%03u", unsigned(year), unsigned(month),
                  unsigned(day), unsigned(hour), unsigned(minute), unsigned(second), unsigned(millisecond));
    return text;
}

bool operator==(const date_time& _left, const date_time& _right)
{
    return std::tie(_left.year, _left.month, _left.day, _left.hour, _left.minute, _left.second, _left.millisecond)
        == std::tie(_right.year, _right.month, _right.day, _right.hour, _right.minute, _right.second,
                    _right.millisecond);
}

bool operator!=(const date_time& _left, const date_time& _right)
{
    return !(_left == _right);
}

std::ostream& operator<<(std::ostream& _os, const date_time& _value)
{
    return _os << _value.to_string();
}

}  // namespace mariadb_client
}  // namespace orvix
