/*
 * Declares a trackable object as a tree of views over one JSON copy. The outer class owns the
 * JSON; the nested classes hold references to parts of it and lazy fields of their own. A nested
 * object's field names both its interface and its implementing class, and the getters expose the
 * interface. The wrappers around a field state whether the value may be missing, whether it is a
 * list and whether that list is sorted.
 */
#pragma once

#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <json/value.h>

#include "context_utils/lazy_value.h"
#include "context_utils/objects/trackable_object.h"
#include "json_value.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace objects {

// A trackable object over its own copy of the object's JSON; made in place and
// never copied or moved, since the nested views refer into that JSON.
class trackable_object_impl : public trackable_object
{
public:
    class node_impl : public trackable_object::node
    {
    public:
        explicit node_impl(const Json::Value& _json_value);
        bool get_responsive() const override;
        const std::string& get_mac_address() const override;

    private:
        // Points into the JSON owned by the enclosing object, so a node view must not outlive it.
        const Json::Value& m_json_value;
        lazy_value<bool_value> m_responsive;
        lazy_value<string_value> m_mac_address;
    };

    class position_impl : public trackable_object::position
    {
    public:
        explicit position_impl(const Json::Value& _json_value);
        int get_x() const override;
        int get_y() const override;
        int get_z() const override;
        const std::string& get_sl_id() const override;

    private:
        const Json::Value& m_json_value;
        lazy_value<numeric_value> m_x;
        lazy_value<numeric_value> m_y;
        lazy_value<numeric_value> m_z;
        lazy_value<string_value> m_sl_id;
    };

    // A middle level of the tree: it refers to a part of the object's JSON and in turn gives the
    // item and settings views their parts. All of them depend on the outermost object's copy.
    class tag_config_impl : public trackable_object::tag_config
    {
    public:
        class t2t_no_alarm_item_impl : public tag_config::t2t_no_alarm_item
        {
        public:
            explicit t2t_no_alarm_item_impl(const Json::Value& _json_value);
            const std::string& get_mac() const override;

        private:
            // Refers to one element of the list, not to the list itself.
            const Json::Value& m_json_value;
            lazy_value<string_value> m_mac;
        };

        class t2t_cfg_impl : public tag_config::t2t_cfg
        {
        public:
            explicit t2t_cfg_impl(const Json::Value& _json_value);
            boost::optional<const std::string&> get_role() const override;
            boost::optional<bool> get_alarm_back() const override;
            boost::optional<unsigned int> get_distance() const override;
            boost::optional<unsigned int> get_angle() const override;
            boost::optional<unsigned int> get_delay() const override;
            boost::optional<const std::string&> get_pin() const override;
            boost::optional<unsigned int> get_alert_distance() const override;
            boost::optional<unsigned int> get_safe_distance() const override;
            boost::optional<bool> get_buzzer() const override;
            boost::optional<bool> get_haptic() const override;

        private:
            const Json::Value& m_json_value;
            lazy_value<optional_value<string_value>> m_role;
            lazy_value<optional_value<bool_value>> m_alarm_back;
            lazy_value<optional_value<unumeric_value>> m_distance;
            lazy_value<optional_value<unumeric_value>> m_angle;
            // Uses uint_value while the other numbers in this class use unumeric_value, although
            // all their getters return optional unsigned int; the reader can't be inferred from
            // the getter.
            lazy_value<optional_value<uint_value>> m_delay;
            lazy_value<optional_value<string_value>> m_pin;
            lazy_value<optional_value<unumeric_value>> m_alert_distance;
            lazy_value<optional_value<unumeric_value>> m_safe_distance;
            lazy_value<optional_value<bool_value>> m_buzzer;
            lazy_value<optional_value<bool_value>> m_haptic;
        };

        explicit tag_config_impl(const Json::Value& _json_value);
        bool get_stationary() const override;
        // Passes the items one at a time and stops at the first false from the callback; an absent
        // list gives true.
        bool for_each_t2t_no_alarm_item(t2t_no_alarm_callback _callback) const override;
        boost::optional<const t2t_cfg&> get_t2t_cfg() const override;

    private:
        const Json::Value& m_json_value;
        lazy_value<bool_value> m_stationary;
        // Read this type from the inside out: each element becomes an item view, array_value
        // gathers them unsorted, and optional_value allows the list to be absent.
        lazy_value<optional_value<
            array_value<object_value<t2t_no_alarm_item, t2t_no_alarm_item_impl>, do_not_sort_values>>>
            m_t2t_no_alarm;
        lazy_value<optional_value<object_value<t2t_cfg, t2t_cfg_impl>>> m_t2t_cfg;
    };

    explicit trackable_object_impl(const json_notify& _json_notify);
    explicit trackable_object_impl(const json_object& _json_object);

    // Deleting the copies also suppresses generated moves, so returning a named local of this type
    // by value does not compile.
    trackable_object_impl(const trackable_object_impl&) = delete;
    trackable_object_impl& operator=(const trackable_object_impl&) = delete;

    const std::string& get_uid() const override;
    const std::string& get_name() const override;
    boost::optional<const node&> get_node() const override;
    const std::string& get_project_uid() const override;
    const std::string& get_company_uid() const override;
    boost::optional<const position&> get_position() const override;
    orvix::libs::context_utils::timestamp get_updated_at() const override;
    boost::optional<const std::string&> get_self_zone_uid() const override;
    boost::optional<const std::vector<std::string>&> get_groups() const override;
    int get_default_height() const override;
    const std::string& get_type() const override;
    const std::string& get_category() const override;
    const tag_config& get_tag_config() const override;

private:
    lazy_value<string_value> m_uid;
    lazy_value<string_value> m_name;
    lazy_value<optional_value<object_value<trackable_object::node, node_impl>>> m_node;
    lazy_value<string_value> m_project_uid;
    lazy_value<string_value> m_company_uid;
    lazy_value<optional_value<object_value<trackable_object::position, position_impl>>> m_position;
    // "ts" and "ms" belong to the message around the object, so m_ts and m_ms are read from
    // m_json_notify and stay unused for an object built from a json_object.
    lazy_value<uint_value> m_ts;
    lazy_value<uint_value> m_ms;
    lazy_value<timestamp_value> m_updated_at;
    lazy_value<optional_value<string_value>> m_self_zone_uid;
    // Uses sort_values, in contrast to the item list of tag_config_impl, so callers get no promise
    // of the JSON order of "groups".
    lazy_value<optional_value<array_value<string_value, sort_values>>> m_groups;
    lazy_value<numeric_value> m_default_height;
    lazy_value<string_value> m_type;
    lazy_value<string_value> m_category;
    // Not wrapped in optional_value, which matches the bare reference that get_tag_config returns.
    lazy_value<object_value<trackable_object::tag_config, tag_config_impl>> m_tag_config;
    // Backs the references held by the nested views, so it must not be reassigned or edited after
    // construction.
    Json::Value m_json_value;
    // The whole message, "plist" included; its presence makes get_updated_at ignore m_updated_at.
    boost::optional<Json::Value> m_json_notify;
};

}  // namespace objects
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
