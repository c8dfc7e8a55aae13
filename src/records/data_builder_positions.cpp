/*
 * Turns tracked positions, from a bus message or a database row, into the JSON text of a Kafka
 * record. A bus message takes two steps: draft_pos reads and checks it, by the plain reader or the
 * JSON value tree, and writes the text with two gaps; finish_pos_from_zmq then looks up the
 * project and company in the site context and fills the gaps. A row has its project already, so it
 * is checked, given its company and written in one go. Both sources share write_pos, which fixes
 * the order of the members and leaves the two uids to its caller.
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
using record_text::write_optional_number;
using record_text::write_optional_string;
using record_text::write_record;
using record_text::write_record_into;
using record_text::write_record_time;

namespace {

// Where the uids of the site context and the columns of a database row come from.
constexpr const char* context_label = "site context";
// Used for the row's own columns; the company uid of a row is not one of them and is reported
// under the context's label.
constexpr const char* positions_table_label = "positions_raw";

// An optional member: absent, null or of another type reads as none, without
// a log line.
boost::optional<boost::string_view> optional_string(const Json::Value& _object, boost::string_view _key)
{
    // The view given back points into _object, so the tree has to outlive it.
    const auto member = json::find_value(_object, _key);
    return member ? json::try_string_view(*member) : boost::none;
}

// A count out of range, such as -1, reads as none too: the position is still delivered, only
// without that count.
boost::optional<unsigned int> optional_uint(const Json::Value& _object, boost::string_view _key)
{
    const auto member = json::find_value(_object, _key);
    return member ? json::try_uint(*member) : boost::none;
}

// None is kept apart from false, since the record tells them apart as null and false.
boost::optional<bool> optional_bool(const Json::Value& _object, boost::string_view _key)
{
    const auto member = json::find_value(_object, _key);
    return member ? json::try_bool(*member) : boost::none;
}

// The view points into the row's string, so the row has to outlive it.
boost::optional<boost::string_view> as_view(const boost::optional<std::string>& _value)
{
    return _value ? boost::make_optional(boost::string_view(*_value)) : boost::none;
}

// Writes the record of a position at the time _ts (its "ts" text is not
// read); _context_uid(writer, company) writes the company (true) or the
// project uid (false), or marks its place.
template <typename Writer, typename ContextUid>
void write_pos(Writer& _writer, const bus_position& _pos, timestamp _ts, boost::string_view _date_and_time,
               ContextUid&& _context_uid)
{
    // The keys are in alphabetical order, which puts the company's place before the project's.
    // finish_pos_from_zmq cuts the text in that order, so the two must not change places here
    // alone.
    _writer.literal("{\"area_uid\":");
    _writer.string(_pos.sl_uid);
    _writer.literal(",\"company_uid\":");
    // The callback supplies the whole value, quotes included. When it writes nothing, the text
    // reads "company_uid":,"er": here and is not valid JSON until the gap is filled.
    _context_uid(_writer, true);
    _writer.literal(",\"er\":");
    write_optional_number(_writer, _pos.er);
    _writer.literal(",\"fom\":");
    write_optional_number(_writer, _pos.fom);
    _writer.literal(",\"inactive\":");
    // Three outcomes: none gives null, otherwise the flag itself is written.
    if (!_pos.inactive) {
        _writer.literal("null");
    } else if (*_pos.inactive) {
        _writer.literal("true");
    } else {
        _writer.literal("false");
    }
    _writer.literal(",\"mac\":");
    _writer.string(_pos.mac);
    _writer.literal(",\"project_uid\":");
    _context_uid(_writer, false);
    _writer.literal(",\"slvr_mode\":");
    write_optional_string(_writer, _pos.slvr_mode);
    _writer.literal(",\"tk_uid\":");
    _writer.string(_pos.tk_uid);
    _writer.literal(",\"ts\":\"");
    write_record_time(_writer, _date_and_time, _ts);
    _writer.literal("\",\"type\":");
    write_optional_string(_writer, _pos.type);
    _writer.literal(",\"x\":");
    _writer.number(_pos.x);
    _writer.literal(",\"y\":");
    _writer.number(_pos.y);
    _writer.literal(",\"z\":");
    _writer.number(_pos.z);
    _writer.literal("}");
}

}  // namespace

boost::optional<event> data_builder_impl::process_pos_from_zmq(boost::string_view _message) const
{
    return process_pos_from_zmq(_message, reading::plain_first);
}

// Runs both steps at once on a draft of its own. It reads the site context in the second step, so
// it belongs on the main thread.
boost::optional<event> data_builder_impl::process_pos_from_zmq(boost::string_view _message, reading _reading) const
{
    record_draft draft;
    if (!draft_pos(_message, _reading, CORE_LOCATION, draft)) {
        return boost::none;
    }
    return finish_pos_from_zmq(draft);
}

bool data_builder_impl::process_pos_from_zmq(boost::string_view _message, record_draft& _draft) const
{
    return draft_pos(_message, reading::plain_first, CORE_LOCATION, _draft);
}

// The location is handed down from the public method and kept in the draft, so that the log lines
// of both steps name the method that was called rather than this helper.
bool data_builder_impl::draft_pos(boost::string_view _message, reading _reading,
                                  libs::core::source_location _location, record_draft& _draft) const
{
    json::validator validator("$pos", m_logger, _location);
    boost::optional<bus_position> position;
    if (_reading == reading::plain_first) {
        position = read_bus_position(_message);
    }
    // None covers both tree_only and a message the plain reader does not take; neither is a
    // rejection yet, as the tree decides.
    if (!position) {
        return pos_from_tree(validator, _message, _location, _draft);
    }
    // Every member is there and of its type: the time is all the value tree
    // would still report.
    const auto ts = timestamp::try_parse(position->ts);
    if (!validator.ensure_initialized(ts, "ts")) {
        return false;
    }
    return draft_pos_record(validator, *position, *ts, _location, _draft);
}

bool data_builder_impl::pos_from_tree(json::validator& _validator, boost::string_view _message,
                                      libs::core::source_location _location, record_draft& _draft) const
{
    // The views below are taken from the tree in parsed, which has to stay in scope until
    // draft_pos_record has copied what it keeps.
    const json::parse_result parsed = m_reader.try_parse(_message);
    const Json::Value& message = _validator.ensure_ok(parsed, _message);
    if (!_validator.ok()) {
        return false;
    }

    // The root is tested before the members of "data" are read, because data and ts_text are
    // dereferenced next. A message without "data" therefore gets no lines about "x" or "mac".
    const auto tk_uid = _validator.get_string_view(message, "tk_uid", root_label);
    const auto ts_text = _validator.get_string_view(message, "ts", root_label);
    const auto data = _validator.get_object(message, "data", root_label);
    if (!_validator.ok()) {
        return false;
    }

    // A bad time does not stop the reading: the coordinates and uids are still asked for, so that
    // their faults are logged in the same pass.
    const auto ts = timestamp::try_parse(*ts_text);
    _validator.ensure_initialized(ts, "ts");
    const auto x = _validator.get_int(*data, "x", data_label);
    const auto y = _validator.get_int(*data, "y", data_label);
    const auto z = _validator.get_int(*data, "z", data_label);
    const auto sl_uid = _validator.get_string_view(*data, "sl_uid", data_label);
    const auto mac = _validator.get_string_view(*data, "mac", data_label);
    if (!_validator.ok()) {
        return false;
    }

    bus_position position;
    position.tk_uid = *tk_uid;
    position.ts = *ts_text;
    position.x = *x;
    position.y = *y;
    position.z = *z;
    position.sl_uid = *sl_uid;
    position.mac = *mac;
    // Read after the last ok() test and without the validator: a "type" that is a number, for
    // instance, becomes none and does not cost the position its record.
    position.type = optional_string(*data, "type");
    position.er = optional_uint(*data, "er");
    position.slvr_mode = optional_string(*data, "slvr_mode");
    position.inactive = optional_bool(*data, "inactive");
    position.fom = optional_uint(*data, "fom");
    return draft_pos_record(_validator, position, *ts, _location, _draft);
}

bool data_builder_impl::draft_pos_record(json::validator& _validator, const bus_position& _position, timestamp _ts,
                                         libs::core::source_location _location, record_draft& _draft) const
{
    // The reader takes any bytes, but Kafka's consumers take only UTF-8; the
    // uids are checked before they are looked up (and logged on a miss).
    _validator.ensure_utf8(_position.tk_uid, "tk_uid", root_label);
    _validator.ensure_utf8(_position.sl_uid, "sl_uid", data_label);
    _validator.ensure_utf8(_position.mac, "mac", data_label);
    if (_position.type) {
        _validator.ensure_utf8(*_position.type, "type", data_label);
    }
    if (_position.slvr_mode) {
        _validator.ensure_utf8(*_position.slvr_mode, "slvr_mode", data_label);
    }
    // Nothing has been written to the draft up to here, so a rejected position leaves it
    // unchanged.
    if (!_validator.ok()) {
        return false;
    }

    // A view of the cached prefix, valid until a time in another second is asked for; the text is
    // written before that can happen.
    const boost::string_view date_and_time = record_date_and_time(_ts);
    write_record_into(_draft.text, [&](auto& _writer) {
        // Writes no uid but notes how long the text is at each gap. With "A1" as the area uid, the
        // text so far is {"area_uid":"A1","company_uid": and company_at becomes 31.
        write_pos(_writer, _position, _ts, date_and_time, [&](auto& _at, bool _company) {
            (_company ? _draft.company_at : _draft.project_at) = _at.size();
        });
    });
    _draft.timestamp = _ts;
    // The uids are copied because the views end with the message or the tree, while the draft may
    // be finished later and on another thread.
    _draft.tk_uid.assign(_position.tk_uid.data(), _position.tk_uid.size());
    _draft.sl_uid.assign(_position.sl_uid.data(), _position.sl_uid.size());
    _draft.location = _location;
    return true;
}

// Needs a draft that was taken, since the offsets are meaningful only together with its text. The
// draft's text is read and not moved.
boost::optional<event> data_builder_impl::finish_pos_from_zmq(record_draft& _draft) const
{
    json::validator validator("$pos", m_logger, _draft.location);
    // The project is looked up first and a miss returns at once. If neither object is known, the
    // company lookup would log the same debug line a second time.
    const auto project_uid = get_project_uid_from_context(_draft.tk_uid, _draft.sl_uid);
    if (!project_uid) {
        return boost::none;
    }
    const auto company_uid = get_company_uid_from_context(_draft.tk_uid, _draft.sl_uid);
    if (!company_uid) {
        return boost::none;
    }
    // These uids were not part of the message, so the first step could not check them.
    validator.ensure_utf8(*project_uid, "project_uid", context_label);
    validator.ensure_utf8(*company_uid, "company_uid", context_label);
    if (!validator.ok()) {
        return boost::none;
    }
    const boost::string_view text = _draft.text;
    // Joins three pieces of the draft around the two uids. With company_at 31 and project_at 94,
    // the first piece is 31 bytes long, the second 63, and the third runs from 94 to the end. The
    // uids go through string(), which the pieces do not need, being finished record text already.
    std::string record = write_record([&](auto& _writer) {
        _writer.raw(text.substr(0, _draft.company_at));
        _writer.string(*company_uid);
        _writer.raw(text.substr(_draft.company_at, _draft.project_at - _draft.company_at));
        _writer.string(*project_uid);
        _writer.raw(text.substr(_draft.project_at));
    });
    return event{_draft.timestamp, std::move(record)};
}

boost::optional<event> data_builder_impl::process_pos_from_db(const db_pos& _row) const
{
    json::validator validator("position from db", m_logger, CORE_LOCATION);
    // The uids are checked before the lookup, since a miss there writes them to the log.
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
    // The debug line for an unknown object comes from the lookup, but a sublocation without a
    // company ends here without one.
    if (!company_uid) {
        return boost::none;
    }
    // Checked apart from the columns, because it is known only after the lookup, which itself
    // needs checked uids.
    if (!validator.ensure_utf8(*company_uid, "company_uid", context_label)) {
        return boost::none;
    }
    return build_pos(_row, *company_uid);
}

// Expects texts that process_pos_from_db has checked, and does no checking itself.
boost::optional<event> data_builder_impl::build_pos(const db_pos& _row, boost::string_view _company_uid) const
{
    // The row as the bus message it stands for; a row has no "er".
    bus_position position;
    // The texts are views into _row, not copies. position.ts stays empty, as write_pos takes the
    // time from its own argument.
    position.tk_uid = _row.trackable_uid;
    position.x = _row.x;
    position.y = _row.y;
    position.z = _row.z;
    position.sl_uid = _row.area_uid;
    position.mac = _row.mac;
    position.type = as_view(_row.type);
    position.slvr_mode = as_view(_row.slvr_mode);
    position.inactive = _row.inactive;
    position.fom = _row.fom;
    const boost::string_view date_and_time = record_date_and_time(_row.ts);
    // Here both uids are known, so the callback writes them in place and no offsets are needed.
    std::string text = write_record([&](auto& _writer) {
        write_pos(_writer, position, _row.ts, date_and_time, [&](auto& _to, bool _company) {
            _to.string(_company ? _company_uid : boost::string_view(_row.project_uid));
        });
    });
    return event{_row.ts, std::move(text)};
}

}  // namespace orvix
