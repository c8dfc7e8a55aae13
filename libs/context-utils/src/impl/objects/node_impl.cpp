/*
 * Presents the JSON of a node through typed getters, built either from a "notify" message or from
 * one element of a server list.
 */
#include "objects/node_impl.h"

#include "objects/view_utils.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace objects {

node_impl::status_impl::status_impl(const Json::Value& _json_value)
    : m_json_value(_json_value)
{
}

bool node_impl::status_impl::get_ext_pow() const
{
    return m_ext_pow.get(m_json_value, "ext_pow");
}

node_impl::node_impl(const json_notify& _json_notify)
    : m_json_value(view_utils::notify_object(_json_notify))
    , m_json_notify(_json_notify.get_json())
{
}

// There is no message here, so m_json_notify keeps its default value.
node_impl::node_impl(const json_object& _json_object)
    : m_json_value(_json_object.get_json())
{
}

const std::string& node_impl::get_uid() const
{
    return m_uid.get(m_json_value, "uid");
}

const std::string& node_impl::get_mac_address() const
{
    return m_mac_address.get(m_json_value, "mac_address");
}

// Passes both the message and the object, because only a node built from a "notify" message has
// the former set.
orvix::libs::context_utils::timestamp node_impl::get_updated_at() const
{
    return view_utils::get_updated_at(m_json_notify, m_json_value, m_ts, m_ms, m_updated_at);
}

boost::optional<const node::status&> node_impl::get_status() const
{
    return m_status.get(m_json_value, "status");
}

}  // namespace objects
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
