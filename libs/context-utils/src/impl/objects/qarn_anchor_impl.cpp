/*
 * Answers a qarn anchor's getters from JSON copied at construction. A getter passes that JSON and
 * a key to its lazy field, so the pairing of field and key is made here, not in the field's
 * declaration. Node and position come back as nested views that read their own part of the same
 * JSON. Which constructor ran decides the source of the update time.
 */
#include "objects/qarn_anchor_impl.h"

#include "objects/view_utils.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace objects {

qarn_anchor_impl::node_impl::node_impl(const Json::Value& _json_value)
    : m_json_value(_json_value)
{
}

bool qarn_anchor_impl::node_impl::get_responsive() const
{
    return m_responsive.get(m_json_value, "responsive");
}

const std::string& qarn_anchor_impl::node_impl::get_mac_address() const
{
    return m_mac_address.get(m_json_value, "mac_address");
}

unsigned int qarn_anchor_impl::node_impl::get_node_id() const
{
    return m_node_id.get(m_json_value, "node_id");
}

// Binds a reference and copies nothing, so the JSON passed in must outlive this view.
qarn_anchor_impl::position_impl::position_impl(const Json::Value& _json_value)
    : m_json_value(_json_value)
{
}

int qarn_anchor_impl::position_impl::get_x() const
{
    return m_x.get(m_json_value, "x");
}

int qarn_anchor_impl::position_impl::get_y() const
{
    return m_y.get(m_json_value, "y");
}

int qarn_anchor_impl::position_impl::get_z() const
{
    return m_z.get(m_json_value, "z");
}

// Keeps the "plist" part for the field getters and the whole message as well, because "ts" and
// "ms" sit beside "plist", not inside it.
qarn_anchor_impl::qarn_anchor_impl(const json_notify& _json_notify)
    : m_json_value(view_utils::notify_object(_json_notify))
    , m_json_notify(_json_notify.get_json())
{
}

// Leaves m_json_notify empty, which sends get_updated_at to the object's own "updated_at".
qarn_anchor_impl::qarn_anchor_impl(const json_object& _json_object)
    : m_json_value(_json_object.get_json())
{
}

const std::string& qarn_anchor_impl::get_uid() const
{
    return m_uid.get(m_json_value, "uid");
}

const std::string& qarn_anchor_impl::get_name() const
{
    return m_name.get(m_json_value, "name");
}

boost::optional<const qarn_anchor::node&> qarn_anchor_impl::get_node() const
{
    return m_node.get(m_json_value, "node");
}

const std::string& qarn_anchor_impl::get_sublocation_uid() const
{
    return m_sublocation_uid.get(m_json_value, "sublocation_uid");
}

const std::string& qarn_anchor_impl::get_project_uid() const
{
    return m_project_uid.get(m_json_value, "project_uid");
}

const std::string& qarn_anchor_impl::get_company_uid() const
{
    return m_company_uid.get(m_json_value, "company_uid");
}

boost::optional<const qarn_anchor::position&> qarn_anchor_impl::get_position() const
{
    return m_position.get(m_json_value, "position");
}

// A message with "ts" 1700000000 and "ms" 250 gives timestamp(1700000000, 250), even if its
// "plist" carries an "updated_at".
orvix::libs::context_utils::timestamp qarn_anchor_impl::get_updated_at() const
{
    return view_utils::get_updated_at(m_json_notify, m_json_value, m_ts, m_ms, m_updated_at);
}

}  // namespace objects
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
