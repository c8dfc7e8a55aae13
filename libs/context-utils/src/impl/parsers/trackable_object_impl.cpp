/*
 * Reads a trackable object from JSON that came either as an element of a server list or as the
 * plist of a notify message. Getters look their member up at each call; only the tag configuration
 * wrappers are built up front, in the constructors, so that references to them can be handed out.
 * Members that may be absent go through the try_get helpers and come back as optionals. The
 * presence of a notify message decides where the time is taken from.
 */
#include "parsers/trackable_object_impl.h"

#include "parsers/parser_utils.h"
#include "parsers/string_range.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

namespace {

// A number member read as int (a real truncated toward zero), handed out as unsigned.
boost::optional<unsigned int> try_get_number_as_unsigned(const Json::Value& _object, const char* _key)
{
    const boost::optional<int> value = parser_utils::try_get_number(_object, _key);
    // The test is on presence, not on the number: a member holding 0 comes back as an optional
    // holding 0, and only an empty value stays empty.
    return value ? boost::optional<unsigned int>(static_cast<unsigned int>(*value)) : boost::optional<unsigned int>();
}

}  // namespace

trackable_object_impl::tag_config_impl::t2t_cfg_impl::t2t_cfg_impl(const Json::Value& _json_value)
    : m_json_value(_json_value)
{
}

boost::optional<std::string> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_role()
{
    return parser_utils::try_get_string(m_json_value, "role");
}

boost::optional<bool> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_alarm_back()
{
    return parser_utils::try_get_bool(m_json_value, "alarm_back");
}

boost::optional<unsigned int> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_distance()
{
    return try_get_number_as_unsigned(m_json_value, "distance");
}

boost::optional<unsigned int> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_angle()
{
    return try_get_number_as_unsigned(m_json_value, "angle");
}

boost::optional<unsigned int> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_delay()
{
    // Read directly as unsigned, while the distances and the angle take the way through int in
    // try_get_number_as_unsigned.
    return parser_utils::try_get_uint(m_json_value, "delay");
}

boost::optional<std::string> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_pin()
{
    return parser_utils::try_get_string(m_json_value, "pin");
}

boost::optional<unsigned int> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_alert_distance()
{
    return try_get_number_as_unsigned(m_json_value, "alert_distance");
}

boost::optional<unsigned int> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_safe_distance()
{
    return try_get_number_as_unsigned(m_json_value, "safe_distance");
}

boost::optional<bool> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_buzzer()
{
    return parser_utils::try_get_bool(m_json_value, "buzzer");
}

boost::optional<bool> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_haptic()
{
    return parser_utils::try_get_bool(m_json_value, "haptic");
}

trackable_object_impl::tag_config_impl::tag_config_impl(const Json::Value& _json_value)
    : m_json_value(_json_value)
{
    const Json::Value& t2t_cfg = m_json_value["t2t_cfg"];
    // A missing or null "t2t_cfg", or one that is not an object, leaves m_t2t_cfg empty, which
    // get_t2t_cfg reports as none.
    if (t2t_cfg.isObject()) {
        // Built in place because t2t_cfg_impl has a reference member and therefore cannot be
        // assigned.
        m_t2t_cfg.emplace(t2t_cfg);
    }
}

bool trackable_object_impl::tag_config_impl::get_stationary()
{
    return parser_utils::get_bool(m_json_value, "stationary");
}

boost::optional<trackable_object::tag_config::t2t_no_alarm> trackable_object_impl::tag_config_impl::get_t2t_no_alarm()
{
    const Json::Value& array = m_json_value["t2t_no_alarm"];
    // An absent list gives none, whereas an empty array gives a range without elements; callers
    // can tell the two apart.
    if (!array.isArray()) {
        return boost::none;
    }
    return make_string_range(array);
}

boost::optional<trackable_object::tag_config::t2t_cfg&> trackable_object_impl::tag_config_impl::get_t2t_cfg()
{
    if (!m_t2t_cfg) {
        return boost::none;
    }
    // Refers to the wrapper stored in this object, so repeated calls give the same one and it must
    // not be used after this object is gone.
    return boost::optional<t2t_cfg&>(*m_t2t_cfg);
}

trackable_object_impl::trackable_object_impl(const Json::Value& _json_value,
                                             const boost::optional<const Json::Value&>& _json_notify)
    : m_json_value(_json_value)
    , m_json_notify(_json_notify)
    , m_tag_config(_json_value["tag_config"])
{
}

std::string trackable_object_impl::get_uid()
{
    return parser_utils::get_string(m_json_value, "uid");
}

std::string trackable_object_impl::get_name()
{
    return parser_utils::get_string(m_json_value, "name");
}

boost::optional<bool> trackable_object_impl::get_responsive()
{
    // Without a "node" the lookup yields the JSON null value, and the helper is then asked for a
    // member of that; the same holds for "position" in the getters below.
    return parser_utils::try_get_bool(m_json_value["node"], "responsive");
}

boost::optional<std::string> trackable_object_impl::get_mac_address()
{
    return parser_utils::try_get_string(m_json_value["node"], "mac_address");
}

std::string trackable_object_impl::get_project_uid()
{
    return parser_utils::get_string(m_json_value, "project_uid");
}

boost::optional<std::string> trackable_object_impl::get_sublocation_uid()
{
    // The sublocation is named "sl_id" and sits inside "position", unlike a zone's top-level
    // "sublocation_uid".
    return parser_utils::try_get_string(m_json_value["position"], "sl_id");
}

boost::optional<int> trackable_object_impl::get_x()
{
    // A real is truncated toward zero, so 12.9 gives 12 and -3.7 gives -3.
    return parser_utils::try_get_number(m_json_value["position"], "x");
}

boost::optional<int> trackable_object_impl::get_y()
{
    return parser_utils::try_get_number(m_json_value["position"], "y");
}

boost::optional<int> trackable_object_impl::get_z()
{
    return parser_utils::try_get_number(m_json_value["position"], "z");
}

unsigned int trackable_object_impl::get_ts()
{
    // Only the presence of the message is tested. Once there is one, its "ts" is used and
    // "updated_at" is not consulted, even if "ts" is missing. get_ms has to make the same choice,
    // or the two would describe different moments.
    if (m_json_notify) {
        return parser_utils::get_uint(*m_json_notify, "ts");
    }
    return static_cast<unsigned int>(parser_utils::get_iso8601_timestamp(m_json_value, "updated_at").get_ts());
}

unsigned int trackable_object_impl::get_ms()
{
    if (m_json_notify) {
        return parser_utils::get_uint(*m_json_notify, "ms");
    }
    return parser_utils::get_iso8601_timestamp(m_json_value, "updated_at").get_ms();
}

boost::optional<std::string> trackable_object_impl::get_self_zone_uid()
{
    return parser_utils::try_get_string(m_json_value, "self_zone_uid");
}

boost::optional<trackable_object::groups> trackable_object_impl::get_groups()
{
    const Json::Value& array = m_json_value["groups"];
    if (!array.isArray()) {
        return boost::none;
    }
    // The range reads the elements from the document as it is walked, so it depends on the
    // document's lifetime and not on this object's.
    return make_string_range(array);
}

int trackable_object_impl::get_default_height()
{
    return parser_utils::get_number(m_json_value, "default_height");
}

std::string trackable_object_impl::get_type()
{
    return parser_utils::get_string(m_json_value, "type");
}

std::string trackable_object_impl::get_category()
{
    return parser_utils::get_string(m_json_value, "category");
}

trackable_object::tag_config& trackable_object_impl::get_tag_config()
{
    return m_tag_config;
}

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
