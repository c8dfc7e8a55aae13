#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <string>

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

    // Reads "year-month-day<any separator>hour:minute:seconds[.fraction]" as
    // UTC; whatever follows the seconds (a "Z", an offset) is ignored. Field
    // ranges are not tested: out-of-range values carry over.
    static boost::optional<timestamp> try_parse(const boost::string_view& _text)
    {
        // sscanf needs a terminated string; the view need not be one.
        const std::string text(_text.data(), _text.size());
        int year = 0;
        int month = 0;
        int day = 0;
        char separator = 0;
        int hour = 0;
        int minute = 0;
        float seconds = 0;
        const int fields =
            std::sscanf(text.c_str(), "%d-%d-%d%c%d:%d:%f", &year, &month, &day, &separator, &hour, &minute, &seconds);
        if (fields < 7) {
            return boost::none;
        }
        std::tm broken_down{};
        broken_down.tm_year = year - 1900;
        broken_down.tm_mon = month - 1;
        broken_down.tm_mday = day;
        broken_down.tm_hour = hour;
        broken_down.tm_min = minute;
        broken_down.tm_sec = static_cast<int>(seconds);
        broken_down.tm_isdst = -1;
        const float fraction = seconds - static_cast<float>(static_cast<int>(seconds));
        const long milliseconds = std::lround(fraction * 1000.0f);
        const time_t whole_seconds = timegm(&broken_down);
        return timestamp(std::chrono::milliseconds(static_cast<int64_t>(whole_seconds) * 1000 + milliseconds));
    }

    // The real-time clock, cut to whole milliseconds.
    static timestamp current_time()
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return timestamp(std::chrono::milliseconds(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000));
    }

    // "YYYY-MM-DD<delimiter>HH:MM:SS", then ".mmm" and "Z" when asked.
    std::string to_iso_8601(bool _with_milliseconds, char _delimiter, bool _with_z) const
    {
        const time_t seconds = get_ts();
        std::tm broken_down{};
        gmtime_r(&seconds, &broken_down);
        char buffer[25] = {};
        const size_t length = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &broken_down);
        std::string result(buffer, length);
        if (result.size() > 10) {
            result[10] = _delimiter;
        }
        if (_with_milliseconds) {
            char milliseconds[16] = {};
            std::snprintf(milliseconds, sizeof(milliseconds), ".%03u", get_ms());
            result += milliseconds;
        }
        if (_with_z) {
            result += 'Z';
        }
        return result;
    }

    // Whole seconds since the epoch, cut toward zero.
    time_t get_ts() const { return static_cast<time_t>(m_time_point.time_since_epoch().count() / 1000); }

    // The millisecond part of the instant.
    unsigned int get_ms() const { return static_cast<unsigned int>(m_time_point.time_since_epoch().count() % 1000); }

    std::chrono::milliseconds get_time_since_epoch() const { return m_time_point.time_since_epoch(); }

    // The decimal millisecond count since the epoch, and back.
    std::string serialize() const { return std::to_string(m_time_point.time_since_epoch().count()); }

    static timestamp deserialize(const boost::string_view& _text)
    {
        const std::string text(_text.data(), _text.size());
        long long count = 0;
        int consumed = 0;
        if (text.empty() || std::sscanf(text.c_str(), "%lld%n", &count, &consumed) != 1 ||
            static_cast<size_t>(consumed) != text.size()) {
            throw exception("timestamp: \"" + text + "\" is not a millisecond count!", CORE_LOCATION);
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
    time_point m_time_point{};
};

inline std::ostream& operator<<(std::ostream& _os, const timestamp& _timestamp)
{
    return _os << _timestamp.to_iso_8601(true, 'T', true);
}

// The midpoint of two instants; the halving cuts toward the first one.
inline timestamp mean_timestamp(timestamp _a, timestamp _b)
{
    return _a + std::chrono::milliseconds((_b - _a).count() / 2);
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
