#include "data_builder_impl.h"

#include <cctype>
#include <cstddef>
#include <string>

#include <json/value.h>

#include "core/json.h"
#include "core/source_location.h"

namespace orvix {

namespace json = libs::core::json;
using libs::core::timestamp;

namespace {

// The labels of the two levels of a message in the validation texts.
constexpr const char* root_label = ".";
constexpr const char* data_label = ".data";
// Where the uids of the site context and the columns of a database row come from.
constexpr const char* context_label = "site context";
constexpr const char* positions_table_label = "positions_raw";
constexpr const char* events_table_label = "external_events";

// An optional member: absent, null or of another type reads as none, without
// a log line.
boost::optional<boost::string_view> optional_string(const Json::Value& _object, boost::string_view _key)
{
    const auto member = json::find_value(_object, _key);
    return member ? json::try_string_view(*member) : boost::none;
}

boost::optional<unsigned int> optional_uint(const Json::Value& _object, boost::string_view _key)
{
    const auto member = json::find_value(_object, _key);
    return member ? json::try_uint(*member) : boost::none;
}

boost::optional<bool> optional_bool(const Json::Value& _object, boost::string_view _key)
{
    const auto member = json::find_value(_object, _key);
    return member ? json::try_bool(*member) : boost::none;
}

Json::Value string_or_null(const boost::optional<boost::string_view>& _value)
{
    return _value ? json::make_value(*_value) : Json::Value(Json::nullValue);
}

template <typename T>
Json::Value value_or_null(const boost::optional<T>& _value)
{
    return _value ? Json::Value(*_value) : Json::Value(Json::nullValue);
}

boost::optional<boost::string_view> as_view(const boost::optional<std::string>& _value)
{
    return _value ? boost::make_optional(boost::string_view(*_value)) : boost::none;
}

// Records write the hexadecimal digits of "\u" escapes (control characters)
// in upper case; the JSON writer gives lower case.
std::string to_record_text(const Json::Value& _record)
{
    std::string text = json::to_string(_record);
    for (std::size_t i = text.find('\\'); i != std::string::npos && i + 1 < text.size(); i = text.find('\\', i)) {
        if (text[i + 1] == 'u') {
            for (std::size_t digit = i + 2; digit < i + 6 && digit < text.size(); ++digit) {
                text[digit] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[digit])));
            }
            i += 6;
        } else {
            // Any other escape is two characters; its second one is never the
            // start of another escape.
            i += 2;
        }
    }
    return text;
}

// The text of a record's times: 2024-05-01T12:34:56.789Z.
std::string record_time(timestamp _ts)
{
    return _ts.to_iso_8601(true, 'T', true);
}

}  // namespace

data_builder_impl::data_builder_impl(context::context& _context, libs::core::logger& _logger)
    : m_context(_context)
    , m_logger(_logger)
{
}

boost::optional<event> data_builder_impl::process_pos_from_zmq(boost::string_view _message) const
{
    json::validator validator("$pos", m_logger, CORE_LOCATION);
    const json::parse_result parsed = json::try_parse(_message);
    const Json::Value& message = validator.ensure_ok(parsed, _message);
    if (!validator.ok()) {
        return boost::none;
    }

    const auto tk_uid = validator.get_string_view(message, "tk_uid", root_label);
    const auto ts_text = validator.get_string_view(message, "ts", root_label);
    const auto data = validator.get_object(message, "data", root_label);
    if (!validator.ok()) {
        return boost::none;
    }

    const auto ts = timestamp::try_parse(*ts_text);
    validator.ensure_initialized(ts, "ts");
    const auto x = validator.get_int(*data, "x", data_label);
    const auto y = validator.get_int(*data, "y", data_label);
    const auto z = validator.get_int(*data, "z", data_label);
    const auto sl_uid = validator.get_string_view(*data, "sl_uid", data_label);
    const auto mac = validator.get_string_view(*data, "mac", data_label);
    if (!validator.ok()) {
        return boost::none;
    }

    const auto type = optional_string(*data, "type");
    const auto er = optional_uint(*data, "er");
    const auto slvr_mode = optional_string(*data, "slvr_mode");
    const auto inactive = optional_bool(*data, "inactive");
    const auto fom = optional_uint(*data, "fom");

    // The reader takes any bytes, but Kafka's consumers take only UTF-8; the
    // uids are checked before they are looked up (and logged on a miss).
    validator.ensure_utf8(*tk_uid, "tk_uid", root_label);
    validator.ensure_utf8(*sl_uid, "sl_uid", data_label);
    validator.ensure_utf8(*mac, "mac", data_label);
    if (type) {
        validator.ensure_utf8(*type, "type", data_label);
    }
    if (slvr_mode) {
        validator.ensure_utf8(*slvr_mode, "slvr_mode", data_label);
    }
    if (!validator.ok()) {
        return boost::none;
    }

    const auto project_uid = get_project_uid_from_context(*tk_uid, *sl_uid);
    if (!project_uid) {
        return boost::none;
    }
    const auto company_uid = get_company_uid_from_context(*tk_uid, *sl_uid);
    if (!company_uid) {
        return boost::none;
    }
    validator.ensure_utf8(*project_uid, "project_uid", context_label);
    validator.ensure_utf8(*company_uid, "company_uid", context_label);
    if (!validator.ok()) {
        return boost::none;
    }
    return build_pos(*mac, *tk_uid, *ts, *x, *y, *z, *sl_uid, type, er, slvr_mode, inactive, fom, *project_uid,
                     *company_uid);
}

boost::optional<event> data_builder_impl::process_pos_from_db(const db_pos& _row) const
{
    json::validator validator("position from db", m_logger, CORE_LOCATION);
    validator.ensure_utf8(_row.trackable_uid, "trackable_uid", positions_table_label);
    validator.ensure_utf8(_row.area_uid, "area_uid", positions_table_label);
    if (_row.type) {
        validator.ensure_utf8(*_row.type, "type", positions_table_label);
    }
    validator.ensure_utf8(_row.mac, "mac", positions_table_label);
    validator.ensure_utf8(_row.project_uid, "project_uid", positions_table_label);
    if (_row.slvr_mode) {
        validator.ensure_utf8(*_row.slvr_mode, "slvr_mode", positions_table_label);
    }
    if (!validator.ok()) {
        return boost::none;
    }

    // The row carries its project; only the company comes from the context.
    const auto company_uid = get_company_uid_from_context(_row.trackable_uid, _row.area_uid);
    if (!company_uid) {
        return boost::none;
    }
    if (!validator.ensure_utf8(*company_uid, "company_uid", context_label)) {
        return boost::none;
    }
    return build_pos(_row.mac, _row.trackable_uid, _row.ts, _row.x, _row.y, _row.z, _row.area_uid, as_view(_row.type),
                     boost::none, as_view(_row.slvr_mode), _row.inactive, _row.fom, _row.project_uid, *company_uid);
}

boost::optional<event> data_builder_impl::process_event_from_zmq(boost::string_view _message) const
{
    json::validator validator("#event", m_logger, CORE_LOCATION);
    const json::parse_result parsed = json::try_parse(_message);
    const Json::Value& message = validator.ensure_ok(parsed, _message);
    if (!validator.ok()) {
        return boost::none;
    }

    const auto type = validator.get_string_view(message, "type", root_label);
    if (!validator.ok()) {
        return boost::none;
    }
    // Only proximity warnings are delivered; other events go without a word.
    if (*type != "pws") {
        return boost::none;
    }

    const auto obj_uid = validator.get_string_view(message, "obj_uid", root_label);
    const auto obj_name = validator.get_string_view(message, "obj_name", root_label);
    const auto mac_address = validator.get_string_view(message, "mac_address", root_label);
    const auto project_uid = validator.get_string_view(message, "project_uid", root_label);
    const auto ts_text = validator.get_string_view(message, "ts", root_label);
    const auto created_at_text = validator.get_string_view(message, "created_at", root_label);
    const auto data = validator.get_object(message, "data", root_label);
    if (!validator.ok()) {
        return boost::none;
    }

    const auto ts = timestamp::try_parse(*ts_text);
    validator.ensure_initialized(ts, "ts");
    const auto created_at = timestamp::try_parse(*created_at_text);
    validator.ensure_initialized(created_at, "created_at");
    const auto contact_uid = validator.get_string_view(*data, "contact_uid", data_label);
    const auto contact_name = validator.get_string_view(*data, "contact_name", data_label);
    const auto contact_mac = validator.get_string_view(*data, "contact_mac", data_label);
    const auto minimal_distance = validator.get_uint(*data, "minimal_distance", data_label);
    const auto severity_level = validator.get_uint(*data, "severity_level", data_label);
    const auto duration = validator.get_uint(*data, "duration", data_label);
    if (!validator.ok()) {
        return boost::none;
    }

    validator.ensure_utf8(*obj_uid, "obj_uid", root_label);
    validator.ensure_utf8(*obj_name, "obj_name", root_label);
    validator.ensure_utf8(*mac_address, "mac_address", root_label);
    validator.ensure_utf8(*project_uid, "project_uid", root_label);
    validator.ensure_utf8(*contact_uid, "contact_uid", data_label);
    validator.ensure_utf8(*contact_name, "contact_name", data_label);
    validator.ensure_utf8(*contact_mac, "contact_mac", data_label);
    if (!validator.ok()) {
        return boost::none;
    }

    return build_event(*obj_uid, *obj_name, *mac_address, *contact_uid, *contact_name, *contact_mac,
                       *minimal_distance, *severity_level, *duration, *type, *ts, *created_at, *project_uid);
}

boost::optional<event> data_builder_impl::process_event_from_db(const db_event& _row) const
{
    json::validator validator("event from db", m_logger, CORE_LOCATION);
    const json::parse_result parsed = json::try_parse(_row.event_info);
    const Json::Value& info = validator.ensure_ok(parsed, _row.event_info);
    if (!validator.ok()) {
        return boost::none;
    }

    // The column holds the contact data itself, at its root; the texts name it
    // as in a bus message.
    const auto contact_uid = validator.get_string_view(info, "contact_uid", data_label);
    const auto contact_name = validator.get_string_view(info, "contact_name", data_label);
    const auto contact_mac = validator.get_string_view(info, "contact_mac", data_label);
    const auto minimal_distance = validator.get_uint(info, "minimal_distance", data_label);
    const auto severity_level = validator.get_uint(info, "severity_level", data_label);
    const auto duration = validator.get_uint(info, "duration", data_label);
    if (!validator.ok()) {
        return boost::none;
    }

    validator.ensure_utf8(_row.object_uid, "object_uid", events_table_label);
    validator.ensure_utf8(_row.object_name, "object_name", events_table_label);
    validator.ensure_utf8(_row.mac_address, "mac_address", events_table_label);
    validator.ensure_utf8(*contact_uid, "contact_uid", data_label);
    validator.ensure_utf8(*contact_name, "contact_name", data_label);
    validator.ensure_utf8(*contact_mac, "contact_mac", data_label);
    validator.ensure_utf8(_row.event_type, "event_type", events_table_label);
    validator.ensure_utf8(_row.project_uid, "project_uid", events_table_label);
    if (!validator.ok()) {
        return boost::none;
    }

    return build_event(_row.object_uid, _row.object_name, _row.mac_address, *contact_uid, *contact_name,
                       *contact_mac, *minimal_distance, *severity_level, *duration, _row.event_type, _row.ts,
                       _row.created_at, _row.project_uid);
}

boost::optional<const std::string&> data_builder_impl::get_project_uid_from_context(
    boost::string_view _trackable_uid, boost::string_view _sublocation_uid) const
{
    if (const auto trackable_object = m_context.get_trackable_objects().try_get(_trackable_uid)) {
        return boost::optional<const std::string&>(trackable_object->get_project_uid());
    }
    if (const auto sublocation = m_context.get_sublocations().try_get(_sublocation_uid)) {
        return sublocation->get_project_uid();
    }
    // The third letter of "trеrackable" is a Cyrillic "е" (UTF-8 D0 B5): the
    // text is matched as it is by whoever reads the log.
    m_logger.debug("Neither tr\xD0\xB5" "rackable %1% nor sublocation %2% was found in the context")
            .short_function(CORE_LOCATION)
        % _trackable_uid % _sublocation_uid;
    return boost::none;
}

boost::optional<const std::string&> data_builder_impl::get_company_uid_from_context(
    boost::string_view _trackable_uid, boost::string_view _sublocation_uid) const
{
    if (const auto trackable_object = m_context.get_trackable_objects().try_get(_trackable_uid)) {
        return boost::optional<const std::string&>(trackable_object->get_company_uid());
    }
    if (const auto sublocation = m_context.get_sublocations().try_get(_sublocation_uid)) {
        return sublocation->get_company_uid();
    }
    m_logger.debug("Neither tr\xD0\xB5" "rackable %1% nor sublocation %2% was found in the context")
            .short_function(CORE_LOCATION)
        % _trackable_uid % _sublocation_uid;
    return boost::none;
}

boost::optional<event> data_builder_impl::build_pos(boost::string_view _mac, boost::string_view _tk_uid,
                                                    timestamp _ts, int _x, int _y, int _z,
                                                    boost::string_view _area_uid,
                                                    boost::optional<boost::string_view> _type,
                                                    boost::optional<unsigned int> _er,
                                                    boost::optional<boost::string_view> _slvr_mode,
                                                    boost::optional<bool> _inactive,
                                                    boost::optional<unsigned int> _fom,
                                                    boost::string_view _project_uid,
                                                    boost::string_view _company_uid) const
{
    Json::Value record(Json::objectValue);
    record["area_uid"] = json::make_value(_area_uid);
    record["company_uid"] = json::make_value(_company_uid);
    record["er"] = value_or_null(_er);
    record["fom"] = value_or_null(_fom);
    record["inactive"] = value_or_null(_inactive);
    record["mac"] = json::make_value(_mac);
    record["project_uid"] = json::make_value(_project_uid);
    record["slvr_mode"] = string_or_null(_slvr_mode);
    record["tk_uid"] = json::make_value(_tk_uid);
    record["ts"] = record_time(_ts);
    record["type"] = string_or_null(_type);
    record["x"] = Json::Value(_x);
    record["y"] = Json::Value(_y);
    record["z"] = Json::Value(_z);
    return event{_ts, to_record_text(record)};
}

boost::optional<event> data_builder_impl::build_event(boost::string_view _object_uid,
                                                      boost::string_view _object_name,
                                                      boost::string_view _mac_address,
                                                      boost::string_view _contact_uid,
                                                      boost::string_view _contact_name,
                                                      boost::string_view _contact_mac, unsigned int _minimal_distance,
                                                      unsigned int _severity_level, unsigned int _duration,
                                                      boost::string_view _event_type, timestamp _ts,
                                                      timestamp _created_at, boost::string_view _project_uid) const
{
    Json::Value record(Json::objectValue);
    record["contact_mac"] = json::make_value(_contact_mac);
    record["contact_name"] = json::make_value(_contact_name);
    record["contact_uid"] = json::make_value(_contact_uid);
    record["duration"] = Json::Value(_duration);
    record["event_type"] = json::make_value(_event_type);
    record["mac_address"] = json::make_value(_mac_address);
    record["minimal_distance"] = Json::Value(_minimal_distance);
    record["object_name"] = json::make_value(_object_name);
    record["object_uid"] = json::make_value(_object_uid);
    record["project_uid"] = json::make_value(_project_uid);
    record["severity_level"] = Json::Value(_severity_level);
    record["ts"] = record_time(_ts);
    // The record is ordered by the time the event was created, which it does
    // not carry.
    return event{_created_at, to_record_text(record)};
}

}  // namespace orvix
