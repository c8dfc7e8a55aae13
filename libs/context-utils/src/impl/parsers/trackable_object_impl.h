/*
 * Declares the reader of one trackable object, with nested readers for its tag configuration and
 * the "t2t_cfg" inside that. Each level wraps its own part of the same JSON document by reference.
 * The outer object owns the tag configuration reader, which in turn owns the "t2t_cfg" reader when
 * there is one, so a single parser object keeps the whole chain of readers alive.
 */
#pragma once

#include <string>

#include <boost/optional.hpp>
#include <json/value.h>

#include "context_utils/parsers/trackable_object.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

class trackable_object_impl : public trackable_object
{
public:
    class tag_config_impl : public trackable_object::tag_config
    {
    public:
        class t2t_cfg_impl : public tag_config::t2t_cfg
        {
        public:
            explicit t2t_cfg_impl(const Json::Value& _json_value);
            boost::optional<std::string> get_role() override;
            boost::optional<bool> get_alarm_back() override;
            boost::optional<unsigned int> get_distance() override;
            boost::optional<unsigned int> get_angle() override;
            boost::optional<unsigned int> get_delay() override;
            boost::optional<std::string> get_pin() override;
            boost::optional<unsigned int> get_alert_distance() override;
            boost::optional<unsigned int> get_safe_distance() override;
            boost::optional<bool> get_buzzer() override;
            boost::optional<bool> get_haptic() override;

        private:
            const Json::Value& m_json_value;
        };

        // Fills m_t2t_cfg when _json_value holds an object "t2t_cfg".
        explicit tag_config_impl(const Json::Value& _json_value);
        bool get_stationary() override;
        // None when the member is not an array; otherwise a range that refers to the document's
        // array.
        boost::optional<t2t_no_alarm> get_t2t_no_alarm() override;
        // None when the configuration holds no "t2t_cfg" object; otherwise a reference into
        // m_t2t_cfg.
        boost::optional<t2t_cfg&> get_t2t_cfg() override;

    private:
        const Json::Value& m_json_value;
        // Decided once, in the constructor; the wrapped members themselves are still read at each
        // call.
        boost::optional<t2t_cfg_impl> m_t2t_cfg;
    };

    // _json_value is the object (a "plist" or a list element); _json_notify
    // the whole "notify" message it came from, if any.
    trackable_object_impl(const Json::Value& _json_value, const boost::optional<const Json::Value&>& _json_notify);

    std::string get_uid() override;
    std::string get_name() override;
    boost::optional<bool> get_responsive() override;
    boost::optional<std::string> get_mac_address() override;
    std::string get_project_uid() override;
    boost::optional<std::string> get_sublocation_uid() override;
    boost::optional<int> get_x() override;
    boost::optional<int> get_y() override;
    boost::optional<int> get_z() override;
    unsigned int get_ts() override;
    unsigned int get_ms() override;
    boost::optional<std::string> get_self_zone_uid() override;
    // None when "groups" is not an array, so an empty range means that the list was there but held
    // nothing.
    boost::optional<groups> get_groups() override;
    int get_default_height() override;
    std::string get_type() override;
    std::string get_category() override;
    tag_config& get_tag_config() override;

private:
    const Json::Value& m_json_value;
    // Empty for an element of a server list. Copying this optional copies the reference, not the
    // message, so the message must outlive this object.
    boost::optional<const Json::Value&> m_json_notify;
    // Held by value because get_tag_config returns a reference to it; that reference ends with
    // this object.
    tag_config_impl m_tag_config;
};

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
