/*
 * Declares a qarn anchor that holds its JSON and the lazy fields through which its values are
 * read. Plain lazy fields back getters that return a bare value, while those wrapped in
 * optional_value back getters that return an optional. The nested views hold only a reference to
 * their part of the JSON, so they depend on the anchor that owns it.
 */
#pragma once

#include <string>

#include <boost/optional.hpp>
#include <json/value.h>

#include "context_utils/lazy_value.h"
#include "context_utils/objects/qarn_anchor.h"
#include "json_value.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace objects {

// A qarn anchor over its own copy of the object's JSON; made in place and
// never copied or moved, since the nested views refer into that JSON.
class qarn_anchor_impl : public qarn_anchor
{
public:
    class node_impl : public qarn_anchor::node
    {
    public:
        explicit node_impl(const Json::Value& _json_value);
        bool get_responsive() const override;
        const std::string& get_mac_address() const override;
        unsigned int get_node_id() const override;

    private:
        // Refers to JSON owned elsewhere; the view is unusable once that JSON is destroyed or
        // replaced.
        const Json::Value& m_json_value;
        lazy_value<bool_value> m_responsive;
        lazy_value<string_value> m_mac_address;
        lazy_value<uint_value> m_node_id;
    };

    class position_impl : public qarn_anchor::position
    {
    public:
        explicit position_impl(const Json::Value& _json_value);
        int get_x() const override;
        int get_y() const override;
        int get_z() const override;

    private:
        const Json::Value& m_json_value;
        lazy_value<numeric_value> m_x;
        lazy_value<numeric_value> m_y;
        lazy_value<numeric_value> m_z;
    };

    explicit qarn_anchor_impl(const json_notify& _json_notify);
    explicit qarn_anchor_impl(const json_object& _json_object);

    // Declaring the copy operations, even as deleted, also stops the compiler from generating move
    // operations.
    qarn_anchor_impl(const qarn_anchor_impl&) = delete;
    qarn_anchor_impl& operator=(const qarn_anchor_impl&) = delete;

    const std::string& get_uid() const override;
    const std::string& get_name() const override;
    boost::optional<const node&> get_node() const override;
    const std::string& get_sublocation_uid() const override;
    const std::string& get_project_uid() const override;
    const std::string& get_company_uid() const override;
    boost::optional<const position&> get_position() const override;
    orvix::libs::context_utils::timestamp get_updated_at() const override;

private:
    lazy_value<string_value> m_uid;
    lazy_value<string_value> m_name;
    // The first argument is the interface that get_node exposes, the second the class that
    // implements it here.
    lazy_value<optional_value<object_value<qarn_anchor::node, node_impl>>> m_node;
    lazy_value<string_value> m_sublocation_uid;
    lazy_value<string_value> m_project_uid;
    lazy_value<string_value> m_company_uid;
    lazy_value<optional_value<object_value<qarn_anchor::position, position_impl>>> m_position;
    // Read from m_json_notify, not from m_json_value, so m_ts and m_ms serve only anchors built
    // from a "notify" message.
    lazy_value<uint_value> m_ts;
    lazy_value<uint_value> m_ms;
    lazy_value<timestamp_value> m_updated_at;
    Json::Value m_json_value;
    // Empty when built from a json_object; get_updated_at uses that as its test.
    boost::optional<Json::Value> m_json_notify;
};

}  // namespace objects
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
