#pragma once

#include <string>

#include <boost/optional.hpp>
#include <json/value.h>

#include "context_utils/lazy_value.h"
#include "context_utils/objects/node.h"
#include "json_value.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace objects {

// A node over its own copy of the object's JSON; made in place and never
// copied or moved, since the nested view refers into that JSON.
class node_impl : public node
{
public:
    class status_impl : public node::status
    {
    public:
        explicit status_impl(const Json::Value& _json_value);
        bool get_ext_pow() const override;

    private:
        const Json::Value& m_json_value;
        lazy_value<bool_value> m_ext_pow;
    };

    explicit node_impl(const json_notify& _json_notify);
    explicit node_impl(const json_object& _json_object);

    node_impl(const node_impl&) = delete;
    node_impl& operator=(const node_impl&) = delete;

    const std::string& get_uid() const override;
    const std::string& get_mac_address() const override;
    orvix::libs::context_utils::timestamp get_updated_at() const override;
    boost::optional<const status&> get_status() const override;

private:
    lazy_value<string_value> m_uid;
    lazy_value<string_value> m_mac_address;
    lazy_value<uint_value> m_ts;
    lazy_value<uint_value> m_ms;
    lazy_value<timestamp_value> m_updated_at;
    lazy_value<optional_value<object_value<node::status, status_impl>>> m_status;
    Json::Value m_json_value;
    boost::optional<Json::Value> m_json_notify;
};

}  // namespace objects
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
