/*
 * Declares the reader of one zone and the small readers for its points and the trackables in it.
 * All of them hold references into the same JSON document and own none of it. The nested readers
 * are created by the for_each operations, one per array element, and passed to the callback by
 * reference.
 */
#pragma once

#include <string>

#include <boost/optional.hpp>
#include <json/value.h>

#include "context_utils/parsers/zone.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

class zone_impl : public zone
{
public:
    class point_impl : public zone::point
    {
    public:
        explicit point_impl(const Json::Value& _json_value);
        int get_x() override;
        int get_y() override;

    private:
        const Json::Value& m_json_value;
    };

    // The uid sits in the element itself, while the coordinates and the time come from its
    // "entered" member.
    class trackable_in_zone_impl : public zone::trackable_in_zone
    {
    public:
        explicit trackable_in_zone_impl(const Json::Value& _json_value);
        std::string get_uid() override;
        int get_x() override;
        int get_y() override;
        int get_z() override;
        orvix::libs::context_utils::timestamp get_time() override;

    private:
        const Json::Value& m_json_value;
    };

    // _json_value is the zone (a "plist" or a list element); _json_notify the
    // whole "notify" message it came from, if any.
    zone_impl(const Json::Value& _json_value, const boost::optional<const Json::Value&>& _json_notify);

    std::string get_uid() override;
    std::string get_project_uid() override;
    std::string get_name() override;
    boost::optional<std::string> get_sublocation_uid() override;
    bool get_active() override;
    std::string get_shape() override;
    std::string get_zone_type_name() override;
    unsigned int get_zone_alarm_level() override;
    bool get_default_allowed() override;
    int get_priority() override;
    unsigned int get_ts() override;
    unsigned int get_ms() override;
    boost::optional<std::string> get_trackable_object_uid() override;
    boost::optional<int> get_radius() override;
    // True when every point was visited, also when there were none; false when the callback
    // stopped the walk. for_each_trackable_in_zone follows the same rule.
    bool for_each_point(point_callback _callback) override;
    // This and get_zone_exceptions_groups throw std::logic_error when their member is not an
    // array.
    zone_exceptions get_zone_exceptions() override;
    zone_exceptions_groups get_zone_exceptions_groups() override;
    bool for_each_trackable_in_zone(trackable_in_zone_callback _callback) override;

private:
    const Json::Value& m_json_value;
    // Empty for an element of a server list; it selects the source of both get_ts and get_ms.
    boost::optional<const Json::Value&> m_json_notify;
};

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
