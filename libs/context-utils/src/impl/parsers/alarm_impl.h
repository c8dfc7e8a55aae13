/*
 * Declares a view of one alarm over JSON that the caller owns: the getters read it on demand, and
 * the object keeps references instead of parsed values.
 */
#pragma once

#include <string>

#include <boost/optional.hpp>
#include <json/value.h>

#include "context_utils/parsers/alarm.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

class alarm_impl : public alarm
{
public:
    // _json_value is the alarm object; _json_notify the whole "notify" message
    // it came from, if any.
    alarm_impl(const Json::Value& _json_value, const boost::optional<const Json::Value&>& _json_notify);

    std::string get_uid() override;
    std::string get_mac_address() override;
    std::string get_alarm_name() override;
    std::string get_text() override;
    boost::optional<unsigned int> get_zone_alarm_level() override;
    boost::optional<std::string> get_zone_violation_type() override;
    boost::optional<std::string> get_zone_uid() override;
    unsigned int get_ts() override;
    unsigned int get_ms() override;
    boost::optional<std::string> get_sublocation_uid() override;
    boost::optional<int> get_x() override;
    boost::optional<int> get_y() override;
    boost::optional<int> get_z() override;
    std::string get_obj_uid() override;

private:
    // Not a copy: the alarm object must outlive this view, so a temporary must not be passed to
    // the constructor.
    const Json::Value& m_json_value;
    // Empty when the alarm came without a message, which sends get_ts and get_ms to the alarm's
    // own "ts". A message that is given must outlive the view too.
    boost::optional<const Json::Value&> m_json_notify;
};

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
