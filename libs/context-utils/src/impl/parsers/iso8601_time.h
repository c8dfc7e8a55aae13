#pragma once

#include <cstdint>
#include <string>

#include <boost/optional.hpp>

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

// Reads the fixed-width UTC time texts of site-server objects,
// "YYYY-MM-DDTHH:MM:SS.mmmZ": each field is read at its fixed offset,
// separators are not looked at and field ranges carry over.
class iso8601_time
{
public:
    struct time
    {
        // Whole seconds since 1970-01-01T00:00:00Z.
        std::uint32_t ts;
        // The millisecond number as read from the text (every digit from the
        // fraction's first on, so it may exceed 999).
        std::uint32_t ms;
    };

    // None for a text of fewer than 24 characters, and for a text whose
    // instant or millisecond number does not fit the fields of time, or
    // whose instant with its milliseconds lies past the last second that ts
    // can hold (2106-02-07T06:28:15Z).
    static boost::optional<time> parse_time(const std::string& _input);
};

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
