#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <ostream>
#include <string>
#include <system_error>

#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

#include "core/exception.h"

namespace orvix {
namespace libs {
namespace core {

// An instant of the wall clock: milliseconds since the Unix epoch, UTC.
class timestamp
{
public:
    using time_point = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

    // The epoch.
    timestamp() = default;

    // An integer never turns into a timestamp by accident.
    timestamp(int) = delete;

    timestamp(time_t _seconds, unsigned int _milliseconds)
        : m_time_point(std::chrono::milliseconds(static_cast<int64_t>(_seconds) * 1000 +
                                                 static_cast<int64_t>(_milliseconds)))
    {
    }

    timestamp(std::chrono::milliseconds _since_epoch)  // NOLINT: a duration since the epoch is an instant
        : m_time_point(_since_epoch)
    {
    }

    // Parses the text (see try_parse); throws when it cannot be read.
    explicit timestamp(const boost::string_view& _text)
    {
        auto parsed = try_parse(_text);
        if (!parsed) {
            throw exception("timestamp: \"" + std::string(_text) + "\" is invalid!", CORE_LOCATION);
        }
        m_time_point = parsed->m_time_point;
    }

    // The first and the last instant a timestamp is read from or written as
    // text: 1970-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z.
    static constexpr int64_t min_milliseconds = 0;
    static constexpr int64_t max_milliseconds = 253402300799999;

    // Reads "year-month-day<any separator>hour:minute:seconds[.fraction]" as
    // UTC; whatever follows the seconds (a "Z", an offset) is ignored. Field
    // ranges are not tested: out-of-range values carry over. None for an
    // instant outside min_milliseconds .. max_milliseconds, for seconds that
    // are not a finite number, and for fields too big to carry over.
    static boost::optional<timestamp> try_parse(const boost::string_view& _text)
    {
        if (const auto canonical = try_parse_canonical(_text)) {
            return canonical;
        }
        return try_parse_general(_text);
    }

    // Only the form every bus message and record uses, exactly
    // "YYYY-MM-DDThh:mm:ss.mmmZ" with each field in its range (seconds up to
    // 59, the day within its month) and a year from 1970: the same instant as
    // try_parse_general, read without sscanf and timegm. None for any other
    // text, also for one that try_parse_general reads.
    static boost::optional<timestamp> try_parse_canonical(const boost::string_view& _text)
    {
        static constexpr char shape[] = "dddd-dd-ddTdd:dd:dd.dddZ";
        if (_text.size() != sizeof(shape) - 1) {
            return boost::none;
        }
        for (std::size_t i = 0; i < _text.size(); ++i) {
            const char c = _text[i];
            if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) {
                return boost::none;
            }
        }
        const auto number = [&_text](std::size_t _from, std::size_t _count) {
            int value = 0;
            for (std::size_t i = _from; i < _from + _count; ++i) {
                value = value * 10 + (_text[i] - '0');
            }
            return value;
        };
        const int year = number(0, 4);
        const int month = number(5, 2);
        const int day = number(8, 2);
        const int hour = number(11, 2);
        const int minute = number(14, 2);
        const int second = number(17, 2);
        const int millisecond = number(20, 3);
        if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23
            || minute > 59 || second > 59) {
            return boost::none;
        }
        const int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
        return timestamp(std::chrono::milliseconds(seconds * 1000 + millisecond));
    }

    // Any form try_parse takes, read with sscanf and timegm.
    static boost::optional<timestamp> try_parse_general(const boost::string_view& _text)
    {
        // sscanf needs a terminated string; the view need not be one.
        const std::string text(_text.data(), _text.size());
        // Read wider than the broken-down time's ints, so that a field too big
        // for it is refused below instead of wrapping into another date.
        long long year = 0;
        long long month = 0;
        long long day = 0;
        char separator = 0;
        long long hour = 0;
        long long minute = 0;
        float seconds = 0;
        const int fields = std::sscanf(text.c_str(), "%lld-%lld-%lld%c%lld:%lld:%f", &year, &month, &day, &separator,
                                       &hour, &minute, &seconds);
        if (fields < 7) {
            return boost::none;
        }
        // Casting a float outside the int range (or nan) to int is undefined.
        if (!std::isfinite(seconds) || seconds <= -2147483648.0f || seconds >= 2147483648.0f) {
            return boost::none;
        }
        // sscanf saturates a field past the 64-bit range, so the fields are
        // tested before anything is subtracted from them.
        if (!fits_int(year) || !fits_int(month) || !fits_int(day) || !fits_int(hour) || !fits_int(minute)) {
            return boost::none;
        }
        const long long tm_year = year - 1900;
        const long long tm_mon = month - 1;
        if (!fits_int(tm_year) || !fits_int(tm_mon)) {
            return boost::none;
        }
        std::tm broken_down{};
        broken_down.tm_year = static_cast<int>(tm_year);
        broken_down.tm_mon = static_cast<int>(tm_mon);
        broken_down.tm_mday = static_cast<int>(day);
        broken_down.tm_hour = static_cast<int>(hour);
        broken_down.tm_min = static_cast<int>(minute);
        broken_down.tm_sec = static_cast<int>(seconds);
        broken_down.tm_isdst = -1;
        const float fraction = seconds - static_cast<float>(static_cast<int>(seconds));
        const long milliseconds = std::lround(fraction * 1000.0f);
        // timegm gives -1 when the carried-over date does not fit; the bounds
        // keep the millisecond arithmetic below far from overflow.
        const time_t whole_seconds = timegm(&broken_down);
        if (whole_seconds < 0 || whole_seconds > max_milliseconds / 1000 + 1) {
            return boost::none;
        }
        const int64_t count = static_cast<int64_t>(whole_seconds) * 1000 + milliseconds;
        if (count < min_milliseconds || count > max_milliseconds) {
            return boost::none;
        }
        return timestamp(std::chrono::milliseconds(count));
    }

    // The real-time clock, cut to whole milliseconds.
    static timestamp current_time()
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return timestamp(std::chrono::milliseconds(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000));
    }

    // "YYYY-MM-DD<delimiter>HH:MM:SS", then ".mmm" and "Z" when asked. A year
    // outside 0 .. 9999 (never read from text) is written with its sign and
    // six digits or more, so that every instant keeps the same shape. Never
    // throws: the logger calls it on every thread.
    std::string to_iso_8601(bool _with_milliseconds, char _delimiter, bool _with_z) const
    {
        const time_t seconds = get_ts();
        std::tm broken_down{};
        if (gmtime_r(&seconds, &broken_down) == nullptr) {
            // Not reached for a 64-bit millisecond count; written as the epoch
            // rather than as garbage.
            broken_down = std::tm{};
            broken_down.tm_year = 70;
            broken_down.tm_mday = 1;
        }
        const long long year = static_cast<long long>(broken_down.tm_year) + 1900;
        char buffer[64] = {};
        int length = 0;
        if (year >= 0 && year <= 9999) {
            length = std::snprintf(buffer, sizeof(buffer), "%04lld-%02d-%02d%c%02d:%02d:%02d", year,
                                   broken_down.tm_mon + 1, broken_down.tm_mday, _delimiter, broken_down.tm_hour,
                                   broken_down.tm_min, broken_down.tm_sec);
        } else {
            length = std::snprintf(buffer, sizeof(buffer), "%c%06lld-%02d-%02d%c%02d:%02d:%02d", year < 0 ? '-' : '+',
                                   year < 0 ? -year : year, broken_down.tm_mon + 1, broken_down.tm_mday, _delimiter,
                                   broken_down.tm_hour, broken_down.tm_min, broken_down.tm_sec);
        }
        std::string result(buffer, length > 0 ? std::min(static_cast<size_t>(length), sizeof(buffer) - 1) : 0);
        if (_with_milliseconds) {
            char milliseconds[8] = {};
            std::snprintf(milliseconds, sizeof(milliseconds), ".%03u", get_ms());
            result += milliseconds;
        }
        if (_with_z) {
            result += 'Z';
        }
        return result;
    }

    // Whole seconds since the epoch. Rounded down, so that get_ts() and
    // get_ms() together make the instant also before the epoch.
    time_t get_ts() const { return static_cast<time_t>(floor_divide(m_time_point.time_since_epoch().count(), 1000)); }

    // The millisecond part of the instant: 0 .. 999 for every instant.
    unsigned int get_ms() const
    {
        const int64_t remainder = m_time_point.time_since_epoch().count() % 1000;
        return static_cast<unsigned int>(remainder < 0 ? remainder + 1000 : remainder);
    }

    std::chrono::milliseconds get_time_since_epoch() const { return m_time_point.time_since_epoch(); }

    // The decimal millisecond count since the epoch, and back.
    std::string serialize() const { return std::to_string(m_time_point.time_since_epoch().count()); }

    // Throws for anything but a decimal count of the instants that try_parse
    // gives (a count past the 64-bit range included).
    static timestamp deserialize(const boost::string_view& _text)
    {
        int64_t count = 0;
        const char* const end = _text.data() + _text.size();
        const auto parsed = std::from_chars(_text.data(), end, count);
        if (_text.empty() || parsed.ec != std::errc() || parsed.ptr != end || count < min_milliseconds ||
            count > max_milliseconds) {
            throw exception("timestamp: \"" + std::string(_text) + "\" is not a millisecond count!", CORE_LOCATION);
        }
        return timestamp(std::chrono::milliseconds(count));
    }

    // The stream form: YYYY-MM-DDTHH:MM:SS.mmmZ.
    std::string to_string() const { return to_iso_8601(true, 'T', true); }

    // The stream form between double quotes, as a JSON string.
    std::string to_json_string() const { return '"' + to_string() + '"'; }

    std::string to_iso_8601_string(bool _with_milliseconds) const { return to_iso_8601(_with_milliseconds, 'T', true); }

    bool operator==(const timestamp& _other) const { return m_time_point == _other.m_time_point; }
    bool operator!=(const timestamp& _other) const { return m_time_point != _other.m_time_point; }
    bool operator<(const timestamp& _other) const { return m_time_point < _other.m_time_point; }
    bool operator>(const timestamp& _other) const { return m_time_point > _other.m_time_point; }
    bool operator<=(const timestamp& _other) const { return m_time_point <= _other.m_time_point; }
    bool operator>=(const timestamp& _other) const { return m_time_point >= _other.m_time_point; }

    std::chrono::milliseconds operator-(const timestamp& _other) const { return m_time_point - _other.m_time_point; }

    timestamp& operator+=(const std::chrono::milliseconds& _duration)
    {
        m_time_point += _duration;
        return *this;
    }

    timestamp& operator-=(const std::chrono::milliseconds& _duration)
    {
        m_time_point -= _duration;
        return *this;
    }

    timestamp operator+(const std::chrono::milliseconds& _duration) const
    {
        timestamp result(*this);
        result += _duration;
        return result;
    }

    timestamp operator-(const std::chrono::milliseconds& _duration) const
    {
        timestamp result(*this);
        result -= _duration;
        return result;
    }

private:
    static bool fits_int(long long _value)
    {
        return _value >= std::numeric_limits<int>::min() && _value <= std::numeric_limits<int>::max();
    }

    static bool is_leap_year(int _year) { return _year % 4 == 0 && (_year % 100 != 0 || _year % 400 == 0); }

    static int days_in_month(int _year, int _month)
    {
        static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        return _month == 2 && is_leap_year(_year) ? 29 : days[_month - 1];
    }

    // Days from 1970-01-01 to the date of the proleptic Gregorian calendar,
    // for a year from 0 on: whole 400-year eras from 0000-03-01, then the day
    // within the era with the year starting in March, so that the leap day
    // comes last.
    static int64_t days_from_civil(int _year, int _month, int _day)
    {
        const int year = _month <= 2 ? _year - 1 : _year;
        const int era = year / 400;
        const int year_of_era = year - era * 400;
        const int day_of_year = (153 * (_month > 2 ? _month - 3 : _month + 9) + 2) / 5 + _day - 1;
        const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
        return static_cast<int64_t>(era) * 146097 + day_of_era - 719468;
    }

    // Division rounded toward minus infinity.
    static int64_t floor_divide(int64_t _value, int64_t _divisor)
    {
        const int64_t quotient = _value / _divisor;
        return (_value % _divisor < 0) ? quotient - 1 : quotient;
    }

    time_point m_time_point{};
};

inline std::ostream& operator<<(std::ostream& _os, const timestamp& _timestamp)
{
    return _os << _timestamp.to_iso_8601(true, 'T', true);
}

// The midpoint of two instants; the halving cuts toward the first one. The
// distance is taken unsigned: two instants far apart do not overflow it.
inline timestamp mean_timestamp(timestamp _a, timestamp _b)
{
    const int64_t a = _a.get_time_since_epoch().count();
    const int64_t b = _b.get_time_since_epoch().count();
    const uint64_t ua = static_cast<uint64_t>(a);
    const uint64_t ub = static_cast<uint64_t>(b);
    // The midpoint lies between a and b, so it fits; the unsigned sum wraps
    // back to it.
    const uint64_t mean = b >= a ? ua + (ub - ua) / 2 : ua - (ua - ub) / 2;
    return timestamp(std::chrono::milliseconds(static_cast<int64_t>(mean)));
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
