#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "context_utils/timestamp.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace objects {

// A read-only view of one zone of the site context: an area with a shape, a
// type, an alarm level and the trackable objects inside it. Members are
// converted on their first read; a required member that cannot be read throws
// on every call, an optional one reads as empty.
class zone
{
public:
    class point
    {
    public:
        virtual ~point() = default;
        virtual int get_x() const = 0;
        virtual int get_y() const = 0;
    };

    class zone_geometry
    {
    public:
        using point_callback = std::function<bool(const point&)>;

        virtual ~zone_geometry() = default;
        virtual boost::optional<int> get_radius() const = 0;
        // Calls _callback for each object of "positions" in array order and
        // stops at the first false, which it returns; true otherwise.
        virtual bool for_each_point(point_callback _callback) const = 0;
    };

    // One trackable object inside the zone, with where and when it entered.
    class trackable_in_zone
    {
    public:
        virtual ~trackable_in_zone() = default;
        virtual const std::string& get_uid() const = 0;
        virtual int get_x() const = 0;
        virtual int get_y() const = 0;
        virtual int get_z() const = 0;
        virtual orvix::libs::context_utils::timestamp get_time() const = 0;
    };

    class user_params
    {
    public:
        virtual ~user_params() = default;
        virtual boost::optional<unsigned int> get_max_occupancy() const = 0;
    };

    using trackable_in_zone_callback = std::function<bool(const trackable_in_zone&)>;
    using zone_exceptions = const std::vector<std::string>&;
    using zone_exceptions_groups = const std::vector<std::string>&;

    virtual ~zone() = default;

    virtual const std::string& get_uid() const = 0;
    virtual const std::string& get_project_uid() const = 0;
    virtual boost::optional<unsigned int> get_zone_id() const = 0;
    virtual const std::string& get_name() const = 0;
    virtual boost::optional<const std::string&> get_sublocation_uid() const = 0;
    virtual bool get_active() const = 0;
    virtual const std::string& get_shape() const = 0;
    virtual const std::string& get_zone_type_name() const = 0;
    virtual unsigned int get_zone_alarm_level() const = 0;
    virtual boost::optional<unsigned int> get_sublocation_id() const = 0;
    virtual unsigned int get_zone_type_id() const = 0;
    virtual bool get_default_allowed() const = 0;
    virtual int get_priority() const = 0;
    // The time of the last change: "ts" and "ms" of the "notify" message the
    // view was made from, else the object's "updated_at".
    virtual orvix::libs::context_utils::timestamp get_updated_at() const = 0;
    virtual boost::optional<const std::string&> get_trackable_object_uid() const = 0;
    virtual const zone_geometry& get_zone_geometry() const = 0;
    // Calls _callback for each object of "trackables_in_zone" in array order
    // and stops at the first false, which it returns; true otherwise.
    virtual bool for_each_trackable_in_zone(trackable_in_zone_callback _callback) const = 0;
    // Sorted ascending.
    virtual zone_exceptions get_zone_exceptions() const = 0;
    // Sorted ascending.
    virtual zone_exceptions_groups get_zone_exceptions_groups() const = 0;
    virtual boost::optional<const user_params&> get_user_params() const = 0;
};

}  // namespace objects
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
