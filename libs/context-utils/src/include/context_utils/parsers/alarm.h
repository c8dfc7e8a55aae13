#pragma once

#include <string>

#include <boost/optional.hpp>

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

// A view of one element of the site server's alarm list. Every getter reads
// its member anew and caches nothing; the parser is valid only while the JSON
// lives. Failures are std::logic_error with texts beginning "context-utils: ".
class alarm
{
public:
    virtual ~alarm() = default;

    virtual std::string get_uid() = 0;
    virtual std::string get_mac_address() = 0;
    virtual std::string get_alarm_name() = 0;
    // "additional_info" "text".
    virtual std::string get_text() = 0;
    virtual boost::optional<unsigned int> get_zone_alarm_level() = 0;
    virtual boost::optional<std::string> get_zone_violation_type() = 0;
    virtual boost::optional<std::string> get_zone_uid() = 0;
    // The "notify" message's "ts" and "ms", else the seconds and the
    // millisecond number of the alarm's own "ts" text.
    virtual unsigned int get_ts() = 0;
    virtual unsigned int get_ms() = 0;
    virtual boost::optional<std::string> get_sublocation_uid() = 0;
    virtual boost::optional<int> get_x() = 0;
    virtual boost::optional<int> get_y() = 0;
    virtual boost::optional<int> get_z() = 0;
    virtual std::string get_obj_uid() = 0;
};

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
