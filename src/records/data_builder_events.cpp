/*
 * Turns events, from a bus message or a database row, into the JSON text of a Kafka record. A bus
 * message goes through the plain reader first, and through the JSON value tree when that reader
 * gives none or an incomplete event. Both ways meet in finish_event, which checks the texts'
 * UTF-8, and end in build_event, which writes the text; a row is checked under its own labels and
 * goes to build_event directly. Texts travel as views up to that point, so the message, tree or
 * row behind them has to stay alive until the record is written.
 */
#include "records/data_builder_impl.h"

#include <string>
#include <utility>

#include <json/value.h>

#include "core/json.h"
#include "core/source_location.h"
#include "records/record_text_writer.h"

namespace orvix {

namespace json = libs::core::json;
using libs::core::timestamp;
using record_text::write_record;
using record_text::write_record_time;

namespace {

// Where the columns of a database row come from.
constexpr const char* events_table_label = "external_events";

}  // namespace

boost::optional<event> data_builder_impl::process_event_from_zmq(boost::string_view _message) const
{
    return process_event_from_zmq(_message, reading::plain_first);
}

boost::optional<event> data_builder_impl::process_event_from_zmq(boost::string_view _message, reading _reading) const
{
    json::validator validator("#event", m_logger, CORE_LOCATION);
    // Stays none with tree_only, so the tests below send the message straight to the value tree.
    // Its texts are views into _message.
    boost::optional<bus_event> read;
    if (_reading == reading::plain_first) {
        read = read_bus_event(_message);
    }
    // Only proximity warnings are delivered; other events go without a word.
    if (read && read->type != "pws") {
        // Decided before complete is looked at: an event of type "door" without contact data is
        // dropped here and spared the value tree, which would drop it just as silently.
        return boost::none;
    }
    // An incomplete "pws" event is not refused here. The plain reader does not say which member
    // failed, so the tree reads the message again and either takes it or logs what is wrong.
    if (!read || !read->complete) {
        return event_from_tree(validator, _message);
    }
    // Both times are tested before ok() is asked, so a message with two bad times gets both
    // reported; the dereferences in the last line rely on that ok().
    const auto ts = timestamp::try_parse(read->ts);
    validator.ensure_initialized(ts, "ts");
    const auto created_at = timestamp::try_parse(read->created_at);
    validator.ensure_initialized(created_at, "created_at");
    if (!validator.ok()) {
        return boost::none;
    }
    return finish_event(validator, *read, *ts, *created_at);
}

bool data_builder_impl::process_event_from_zmq(boost::string_view _message, record_draft& _draft) const
{
    // An event needs nothing of the site context: its draft is its record.
    auto record = process_event_from_zmq(_message, reading::plain_first);
    // A message that is not taken leaves the draft as it was, so a false result means there is
    // nothing to finish.
    if (!record) {
        return false;
    }
    // This is the event's created_at, which build_event puts into the record's timestamp, not the
    // "ts" inside the text. The draft's other members are not set, since finish_event_from_zmq
    // reads just these two.
    _draft.timestamp = record->timestamp;
    _draft.text = std::move(record->value);
    return true;
}

// Needs a draft that process_event_from_zmq has taken. The text is moved out, so a draft gives its
// record once. Unlike the finish of a position, this step rejects nothing.
boost::optional<event> data_builder_impl::finish_event_from_zmq(record_draft& _draft) const
{
    return event{_draft.timestamp, std::move(_draft.text)};
}

// Works in stages: the parse, the type, the root members, then the times and contact data. Each
// stage ends at an ok() test because the next one dereferences what it read. Within a stage,
// reading goes on after a failure, so that one message reports its faults together.
boost::optional<event> data_builder_impl::event_from_tree(json::validator& _validator,
                                                          boost::string_view _message) const
{
    // The message below is a reference obtained from parsed and the views are taken from it, so
    // parsed has to stay in scope until finish_event has written the record.
    const json::parse_result parsed = m_reader.try_parse(_message);
    const Json::Value& message = _validator.ensure_ok(parsed, _message);
    if (!_validator.ok()) {
        return boost::none;
    }

    // The type is settled on its own first: an event of another type may lack "obj_uid" or "data",
    // and asking for them earlier would log faults in a message that is not wanted anyway.
    const auto type = _validator.get_string_view(message, "type", root_label);
    if (!_validator.ok()) {
        return boost::none;
    }
    if (*type != "pws") {
        return boost::none;
    }

    const auto obj_uid = _validator.get_string_view(message, "obj_uid", root_label);
    const auto obj_name = _validator.get_string_view(message, "obj_name", root_label);
    const auto mac_address = _validator.get_string_view(message, "mac_address", root_label);
    const auto project_uid = _validator.get_string_view(message, "project_uid", root_label);
    const auto ts_text = _validator.get_string_view(message, "ts", root_label);
    const auto created_at_text = _validator.get_string_view(message, "created_at", root_label);
    const auto data = _validator.get_object(message, "data", root_label);
    if (!_validator.ok()) {
        return boost::none;
    }

    const auto ts = timestamp::try_parse(*ts_text);
    _validator.ensure_initialized(ts, "ts");
    const auto created_at = timestamp::try_parse(*created_at_text);
    _validator.ensure_initialized(created_at, "created_at");
    const auto contact_uid = _validator.get_string_view(*data, "contact_uid", data_label);
    const auto contact_name = _validator.get_string_view(*data, "contact_name", data_label);
    const auto contact_mac = _validator.get_string_view(*data, "contact_mac", data_label);
    const auto minimal_distance = _validator.get_uint(*data, "minimal_distance", data_label);
    const auto severity_level = _validator.get_uint(*data, "severity_level", data_label);
    const auto duration = _validator.get_uint(*data, "duration", data_label);
    if (!_validator.ok()) {
        return boost::none;
    }

    // Put into the plain reader's form so that both ways share finish_event. Setting complete is
    // justified by the ok() test just passed.
    bus_event read;
    read.type = *type;
    read.complete = true;
    read.obj_uid = *obj_uid;
    read.obj_name = *obj_name;
    read.mac_address = *mac_address;
    read.project_uid = *project_uid;
    read.ts = *ts_text;
    read.created_at = *created_at_text;
    read.contact_uid = *contact_uid;
    read.contact_name = *contact_name;
    read.contact_mac = *contact_mac;
    read.minimal_distance = *minimal_distance;
    read.severity_level = *severity_level;
    read.duration = *duration;
    return finish_event(_validator, read, *ts, *created_at);
}

// The type is not checked here, as both callers have already compared it with "pws". The times
// come in parsed, so the texts in _event.ts and _event.created_at are not read again.
boost::optional<event> data_builder_impl::finish_event(json::validator& _validator, const bus_event& _event,
                                                       timestamp _ts, timestamp _created_at) const
{
    // The checks run on after a failure, so several bad texts of one event are each reported. A
    // lone byte D0, the start of a two-byte character, is enough to make a text invalid.
    _validator.ensure_utf8(_event.obj_uid, "obj_uid", root_label);
    _validator.ensure_utf8(_event.obj_name, "obj_name", root_label);
    _validator.ensure_utf8(_event.mac_address, "mac_address", root_label);
    _validator.ensure_utf8(_event.project_uid, "project_uid", root_label);
    _validator.ensure_utf8(_event.contact_uid, "contact_uid", data_label);
    _validator.ensure_utf8(_event.contact_name, "contact_name", data_label);
    _validator.ensure_utf8(_event.contact_mac, "contact_mac", data_label);
    if (!_validator.ok()) {
        return boost::none;
    }

    return build_event(_event.obj_uid, _event.obj_name, _event.mac_address, _event.contact_uid, _event.contact_name,
                       _event.contact_mac, _event.minimal_distance, _event.severity_level, _event.duration,
                       _event.type, _ts, _created_at, _event.project_uid);
}

// Unlike the bus path, this does not filter by type: the row's event_type goes into the record as
// it stands once its UTF-8 is checked. The times are already timestamps, so event_info is the one
// column to parse.
boost::optional<event> data_builder_impl::process_event_from_db(const db_event& _row) const
{
    json::validator validator("event from db", m_logger, CORE_LOCATION);
    const json::parse_result parsed = m_reader.try_parse(_row.event_info);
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

    // Columns and contact data carry different labels, so a log line tells whether the row itself
    // or its event_info is at fault.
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

// Writes the members in alphabetical order of their keys. Commas and braces are part of the
// literals, so a new member has to bring its own comma: a duration of 30 before the type "pws"
// gives ,"duration":30,"event_type":"pws".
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
    // A view of the cached m_time_prefix, which a later call for another second overwrites; it is
    // used up before this method returns.
    const boost::string_view date_and_time = record_date_and_time(_ts);
    std::string text = write_record([&](auto& _writer) {
        _writer.literal("{\"contact_mac\":");
        _writer.string(_contact_mac);
        _writer.literal(",\"contact_name\":");
        _writer.string(_contact_name);
        _writer.literal(",\"contact_uid\":");
        _writer.string(_contact_uid);
        _writer.literal(",\"duration\":");
        _writer.number(_duration);
        _writer.literal(",\"event_type\":");
        _writer.string(_event_type);
        _writer.literal(",\"mac_address\":");
        _writer.string(_mac_address);
        _writer.literal(",\"minimal_distance\":");
        _writer.number(_minimal_distance);
        _writer.literal(",\"object_name\":");
        _writer.string(_object_name);
        _writer.literal(",\"object_uid\":");
        _writer.string(_object_uid);
        _writer.literal(",\"project_uid\":");
        _writer.string(_project_uid);
        _writer.literal(",\"severity_level\":");
        _writer.number(_severity_level);
        // The quotes around the time stand in this literal and the closing one, so
        // write_record_time must add only the text between them, such as 2024-05-01T12:34:56.789Z.
        _writer.literal(",\"ts\":\"");
        write_record_time(_writer, date_and_time, _ts);
        _writer.literal("\"}");
    });
    // The record is ordered by the time the event was created, which it does
    // not carry.
    return event{_created_at, std::move(text)};
}

}  // namespace orvix
