/*
 * Answers a sublocation's getters from its own JSON copy. Only the uid and the update time are
 * returned outright; the remaining getters return optionals, so a caller must test them before
 * use. There are no nested views: keys are read from the top level of the object's JSON, except
 * the two message keys behind the update time.
 */
#include "objects/sublocation_impl.h"

#include "objects/view_utils.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace objects {

// The message is copied whole beside its "plist", because "ts" and "ms" lie outside "plist".
sublocation_impl::sublocation_impl(const json_notify& _json_notify)
    : m_json_value(view_utils::notify_object(_json_notify))
    , m_json_notify(_json_notify.get_json())
{
}

sublocation_impl::sublocation_impl(const json_object& _json_object)
    : m_json_value(_json_object.get_json())
{
}

const std::string& sublocation_impl::get_uid() const
{
    return m_uid.get(m_json_value, "uid");
}

// Built from a json_object, it reads "updated_at"; built from a message with "ts" 100 and "ms" 7,
// it returns timestamp(100, 7).
orvix::libs::context_utils::timestamp sublocation_impl::get_updated_at() const
{
    return view_utils::get_updated_at(m_json_notify, m_json_value, m_ts, m_ms, m_updated_at);
}

boost::optional<const std::string&> sublocation_impl::get_name() const
{
    return m_name.get(m_json_value, "name");
}

boost::optional<const std::string&> sublocation_impl::get_project_name() const
{
    return m_project_name.get(m_json_value, "project_name");
}

boost::optional<const std::string&> sublocation_impl::get_project_uid() const
{
    return m_project_uid.get(m_json_value, "project_uid");
}

boost::optional<const std::string&> sublocation_impl::get_company_uid() const
{
    return m_company_uid.get(m_json_value, "company_uid");
}

boost::optional<const std::string&> sublocation_impl::get_location_uid() const
{
    return m_location_uid.get(m_json_value, "location_uid");
}

boost::optional<unsigned int> sublocation_impl::get_id() const
{
    return m_id.get(m_json_value, "id");
}

// An offset of 0 is a value and differs from an empty result, so test the optional itself, not the
// number.
boost::optional<int> sublocation_impl::get_offset_x() const
{
    return m_offset_x.get(m_json_value, "offset_x");
}

boost::optional<int> sublocation_impl::get_offset_y() const
{
    return m_offset_y.get(m_json_value, "offset_y");
}

boost::optional<int> sublocation_impl::get_offset_z() const
{
    return m_offset_z.get(m_json_value, "offset_z");
}

}  // namespace objects
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
