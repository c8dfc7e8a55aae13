#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <boost/optional.hpp>
#include <boost/range/any_range.hpp>

#include "context_utils/timestamp.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

// A view of one zone, from the "plist" of a "notify" message or from the site
// server's list. Every getter reads its member anew and caches nothing; the
// parser, its nested views and its ranges are valid only while the JSON lives.
// Failures are std::logic_error with texts beginning "context-utils: ".
class zone
{
public:
    class point
    {
    public:
        virtual ~point() = default;
        virtual int get_x() = 0;
        virtual int get_y() = 0;
    };

    class trackable_in_zone
    {
    public:
        virtual ~trackable_in_zone() = default;
        virtual std::string get_uid() = 0;
        // Where and when the object entered: "entered" "x", "y", "z", "time".
        virtual int get_x() = 0;
        virtual int get_y() = 0;
        virtual int get_z() = 0;
        virtual orvix::libs::context_utils::timestamp get_time() = 0;
    };

    using point_callback = std::function<bool(zone::point&)>;
    using trackable_in_zone_callback = std::function<bool(zone::trackable_in_zone&)>;
    // The array's elements in array order, each converted to text when read.
    using zone_exceptions =
        boost::any_range<std::string, boost::bidirectional_traversal_tag, const std::string, std::ptrdiff_t>;
    using zone_exceptions_groups = zone_exceptions;

    virtual ~zone() = default;

    virtual std::string get_uid() = 0;
    virtual std::string get_project_uid() = 0;
    virtual std::string get_name() = 0;
    virtual boost::optional<std::string> get_sublocation_uid() = 0;
    virtual bool get_active() = 0;
    virtual std::string get_shape() = 0;
    virtual std::string get_zone_type_name() = 0;
    virtual unsigned int get_zone_alarm_level() = 0;
    virtual bool get_default_allowed() = 0;
    virtual int get_priority() = 0;
    // The "notify" message's "ts" and "ms", else the seconds and the
    // millisecond part of the zone's "updated_at".
    virtual unsigned int get_ts() = 0;
    virtual unsigned int get_ms() = 0;
    virtual boost::optional<std::string> get_trackable_object_uid() = 0;
    virtual boost::optional<int> get_radius() = 0;
    // Calls _callback for each element of "zone_geometry" "positions" in array
    // order and stops at the first false, which it returns; true otherwise.
    virtual bool for_each_point(point_callback _callback) = 0;
    virtual zone_exceptions get_zone_exceptions() = 0;
    virtual zone_exceptions_groups get_zone_exceptions_groups() = 0;
    // Calls _callback for each element of "trackables_in_zone" in array order
    // and stops at the first false, which it returns; true otherwise.
    virtual bool for_each_trackable_in_zone(trackable_in_zone_callback _callback) = 0;
};

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
