#include "parsers/iso8601_time.h"

#include <cstdlib>
#include <ctime>
#include <limits>

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

namespace {

const std::size_t time_text_length = 24;

long read_field(const std::string& _input, std::size_t _offset)
{
    return std::strtol(_input.c_str() + _offset, nullptr, 10);
}

bool fits_int(long _value)
{
    return _value >= std::numeric_limits<int>::min() && _value <= std::numeric_limits<int>::max();
}

}  // namespace

boost::optional<iso8601_time::time> iso8601_time::parse_time(const std::string& _input)
{
    if (_input.size() < time_text_length) {
        return boost::none;
    }
    const long year = read_field(_input, 0);
    const long month = read_field(_input, 5);
    const long day = read_field(_input, 8);
    const long hours = read_field(_input, 11);
    const long minutes = read_field(_input, 14);
    const long seconds = read_field(_input, 17);
    const long milliseconds = read_field(_input, 20);

    // Fields that do not fit the broken-down time cannot give a true instant.
    // (Checked before the offsets are taken: a long is wider than an int.)
    if (!fits_int(year) || !fits_int(month) || !fits_int(day) || !fits_int(hours) || !fits_int(minutes) ||
        !fits_int(seconds) || !fits_int(year - 1900) || !fits_int(month - 1)) {
        return boost::none;
    }
    std::tm broken_down{};
    broken_down.tm_year = static_cast<int>(year - 1900);
    broken_down.tm_mon = static_cast<int>(month - 1);
    broken_down.tm_mday = static_cast<int>(day);
    broken_down.tm_hour = static_cast<int>(hours);
    broken_down.tm_min = static_cast<int>(minutes);
    broken_down.tm_sec = static_cast<int>(seconds);
    broken_down.tm_isdst = 0;
    const time_t instant = timegm(&broken_down);

    // Instants before the epoch or after 2106-02-07T06:28:15Z, and millisecond
    // numbers that are negative or too big, would wrap around in the unsigned
    // 32-bit fields: they are refused rather than read as another time.
    if (instant < 0 || static_cast<unsigned long long>(instant) > std::numeric_limits<std::uint32_t>::max()) {
        return boost::none;
    }
    if (milliseconds < 0 || static_cast<unsigned long>(milliseconds) > std::numeric_limits<std::uint32_t>::max()) {
        return boost::none;
    }
    // The millisecond number may carry whole seconds (a fraction of up to six
    // digits is read as that many milliseconds): the instant with them must
    // fit the seconds too, or the parsers' whole-second count would wrap.
    const unsigned long long whole_seconds =
        static_cast<unsigned long long>(instant) + static_cast<unsigned long long>(milliseconds) / 1000;
    if (whole_seconds > std::numeric_limits<std::uint32_t>::max()) {
        return boost::none;
    }
    return time{static_cast<std::uint32_t>(instant), static_cast<std::uint32_t>(milliseconds)};
}

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
