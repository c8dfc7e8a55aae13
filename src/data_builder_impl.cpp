/*
 * Turns positions and proximity warnings, taken from bus messages or database rows, into the JSON
 * text of a record paired with the time that orders it. A bus message goes to a plain reader
 * first, and to the JSON value tree when that reader cannot finish it or the caller asks for the
 * tree. Both ways meet in one finish function per kind, which checks the texts for UTF-8 and calls
 * the builder that database rows use too. Positions also need uids from the site context. Input
 * that fails a check yields none. The const methods share a cache of the last formatted second, so
 * calls on one object must not overlap.
 */
#include "data_builder_impl.h"

#include <charconv>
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
    // The result is a view and owns no text: it may be used only while _object lives.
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

// Borrows the text instead of copying it, so the string inside _value must outlive the view.
boost::optional<boost::string_view> as_view(const boost::optional<std::string>& _value)
{
    return _value ? boost::make_optional(boost::string_view(*_value)) : boost::none;
}

// Records are written directly, key by key in ascending order, as the JSON
// writer would write their value tree (compact, UTF-8 unescaped), except that
// the hexadecimal digits of "\u" escapes are upper case.
// Appends the JSON text of a string: the quote, the backslash and control
// characters escaped (the short escapes where JSON has them, else "\u" with
// upper-case digits), every other byte as it is.
void append_string(std::string& _text, boost::string_view _value)
{
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    _text += '"';
    // run marks the first byte not copied yet. Plain bytes are only stepped over, then appended in
    // one piece when an escape interrupts them or the loop ends. For the three bytes a, quote, b
    // the loop appends a and the escaped quote, and the append after the loop adds b.
    const char* run = _value.data();
    const char* const end = run + _value.size();
    for (const char* position = run; position != end; ++position) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // pass for control characters below 0x20; the cast keeps them at 0x80 and above, so they
        // are copied unchanged.
        const unsigned char byte = static_cast<unsigned char>(*position);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        _text.append(run, position);
        run = position + 1;
        switch (byte) {
        case '"':
            _text += "\\\"";
            break;
        case '\\':
            _text += "\\\\";
            break;
        case '\b':
            _text += "\\b";
            break;
        case '\f':
            _text += "\\f";
            break;
        case '\n':
            _text += "\\n";
            break;
        case '\r':
            _text += "\\r";
            break;
        case '\t':
            _text += "\\t";
            break;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', hex_digits[byte >> 4], hex_digits[byte & 0x0F]};
            _text.append(escape, sizeof(escape));
        }
        }
    }
    _text.append(run, end);
    _text += '"';
}

template <typename T>
void append_number(std::string& _text, T _value)
{
    // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
    // out of room and its error code need not be looked at. No terminating zero is written; the
    // end comes from written.ptr.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof(digits), _value);
    _text.append(digits, written.ptr);
}

// An absent value becomes null rather than dropping the key, so a record has the same set of keys
// whatever its source supplied.
template <typename T>
void append_optional_number(std::string& _text, const boost::optional<T>& _value)
{
    if (_value) {
        append_number(_text, *_value);
    } else {
        _text += "null";
    }
}

void append_optional_string(std::string& _text, const boost::optional<boost::string_view>& _value)
{
    if (_value) {
        append_string(_text, *_value);
    } else {
        _text += "null";
    }
}

}  // namespace

data_builder_impl::data_builder_impl(context::context& _context, libs::core::logger& _logger)
    : m_context(_context)
    , m_logger(_logger)
{
}

boost::optional<event> data_builder_impl::process_pos_from_zmq(boost::string_view _message) const
{
    return process_pos_from_zmq(_message, reading::plain_first);
}

// The validator is created here and handed down, so that whichever way the message is read, its
// problems are gathered in one place and ok() speaks for all the steps so far.
boost::optional<event> data_builder_impl::process_pos_from_zmq(boost::string_view _message, reading _reading) const
{
    json::validator validator("$pos", m_logger, CORE_LOCATION);
    boost::optional<bus_position> position;
    if (_reading == reading::plain_first) {
        position = read_bus_position(_message);
    }
    // None means either that the plain reader gave up or that the caller asked for the tree. The
    // tree starts again from the raw message and can tell which member is wrong, which a bare none
    // cannot.
    if (!position) {
        return pos_from_tree(validator, _message);
    }
    // Every member is there and of its type: the time is all the value tree
    // would still report.
    const auto ts = timestamp::try_parse(position->ts);
    if (!validator.ensure_initialized(ts, "ts")) {
        return boost::none;
    }
    return finish_pos(validator, *position, *ts);
}

// Checks in stages, because each stage needs the result of the one before: the parse, the members
// of the root, then the members of "data". Within a stage all members are asked for before ok()
// is, so a message with both a bad x and a bad mac has both examined. The optionals may be
// dereferenced only after the ok() that follows them.
boost::optional<event> data_builder_impl::pos_from_tree(json::validator& _validator,
                                                        boost::string_view _message) const
{
    // The string views taken below point into this result, so it has to live until finish_pos()
    // has copied them into the record text.
    const json::parse_result parsed = m_reader.try_parse(_message);
    // A reference comes back even when the parse failed; it must not be read before ok() has been
    // asked.
    const Json::Value& message = _validator.ensure_ok(parsed, _message);
    if (!_validator.ok()) {
        return boost::none;
    }

    const auto tk_uid = _validator.get_string_view(message, "tk_uid", root_label);
    const auto ts_text = _validator.get_string_view(message, "ts", root_label);
    const auto data = _validator.get_object(message, "data", root_label);
    if (!_validator.ok()) {
        return boost::none;
    }

    const auto ts = timestamp::try_parse(*ts_text);
    _validator.ensure_initialized(ts, "ts");
    const auto x = _validator.get_int(*data, "x", data_label);
    const auto y = _validator.get_int(*data, "y", data_label);
    const auto z = _validator.get_int(*data, "z", data_label);
    const auto sl_uid = _validator.get_string_view(*data, "sl_uid", data_label);
    const auto mac = _validator.get_string_view(*data, "mac", data_label);
    if (!_validator.ok()) {
        return boost::none;
    }

    bus_position position;
    position.tk_uid = *tk_uid;
    position.ts = *ts_text;
    position.x = *x;
    position.y = *y;
    position.z = *z;
    position.sl_uid = *sl_uid;
    position.mac = *mac;
    // Unlike the members above, these five cannot reject the message: an "er" that holds a string,
    // for instance, ends up as null in the record.
    position.type = optional_string(*data, "type");
    position.er = optional_uint(*data, "er");
    position.slvr_mode = optional_string(*data, "slvr_mode");
    position.inactive = optional_bool(*data, "inactive");
    position.fom = optional_uint(*data, "fom");
    return finish_pos(_validator, position, *ts);
}

// Expects the required members to be present and the time to be parsed already; what is left is
// the check of the bytes, the lookup of the two owners and the building. The views in _position
// are copied into the record before this returns.
boost::optional<event> data_builder_impl::finish_pos(json::validator& _validator, const bus_position& _position,
                                                     timestamp _ts) const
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
    if (!_validator.ok()) {
        return boost::none;
    }

    // A position whose uids the context does not know is dropped, not treated as invalid: the
    // lookup writes a debug line and the validator is not involved.
    const auto project_uid = get_project_uid_from_context(_position.tk_uid, _position.sl_uid);
    if (!project_uid) {
        return boost::none;
    }
    const auto company_uid = get_company_uid_from_context(_position.tk_uid, _position.sl_uid);
    if (!company_uid) {
        return boost::none;
    }
    // These two texts come from the site context and not from the message, so the checks above
    // have not covered them.
    _validator.ensure_utf8(*project_uid, "project_uid", context_label);
    _validator.ensure_utf8(*company_uid, "company_uid", context_label);
    if (!_validator.ok()) {
        return boost::none;
    }
    return build_pos(_position.mac, _position.tk_uid, _ts, _position.x, _position.y, _position.z, _position.sl_uid,
                     _position.type, _position.er, _position.slvr_mode, _position.inactive, _position.fom,
                     *project_uid, *company_uid);
}

// The columns arrive with their types and the time as a timestamp, so nothing is parsed here. All
// texts are checked before the first ok(), and the uids in particular before the lookup, which
// would put them into the log on a miss.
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
    // The none stands in the place of _er: a position from the database is written with "er":null,
    // whereas one from the bus can carry a number there.
    return build_pos(_row.mac, _row.trackable_uid, _row.ts, _row.x, _row.y, _row.z, _row.area_uid, as_view(_row.type),
                     boost::none, as_view(_row.slvr_mode), _row.inactive, _row.fom, _row.project_uid, *company_uid);
}

boost::optional<event> data_builder_impl::process_event_from_zmq(boost::string_view _message) const
{
    return process_event_from_zmq(_message, reading::plain_first);
}

// The plain reader has three useful outcomes: an event of another type, which ends here; a
// complete warning, which goes on to finish_event(); and none or an incomplete warning, which is
// left to the tree. The type has to be compared before complete is, or incomplete events of other
// types would be parsed a second time for nothing.
boost::optional<event> data_builder_impl::process_event_from_zmq(boost::string_view _message, reading _reading) const
{
    json::validator validator("#event", m_logger, CORE_LOCATION);
    boost::optional<bus_event> read;
    if (_reading == reading::plain_first) {
        read = read_bus_event(_message);
    }
    // Only proximity warnings are delivered; other events go without a word.
    if (read && read->type != "pws") {
        return boost::none;
    }
    if (!read || !read->complete) {
        return event_from_tree(validator, _message);
    }
    const auto ts = timestamp::try_parse(read->ts);
    // Both times are examined before ok() is asked, so a message with two bad times does not stop
    // at the first.
    validator.ensure_initialized(ts, "ts");
    const auto created_at = timestamp::try_parse(read->created_at);
    validator.ensure_initialized(created_at, "created_at");
    if (!validator.ok()) {
        return boost::none;
    }
    return finish_event(validator, *read, *ts, *created_at);
}

boost::optional<event> data_builder_impl::event_from_tree(json::validator& _validator,
                                                          boost::string_view _message) const
{
    // Has to outlive finish_event() below, since the views put into the bus_event point into it.
    const json::parse_result parsed = m_reader.try_parse(_message);
    const Json::Value& message = _validator.ensure_ok(parsed, _message);
    if (!_validator.ok()) {
        return boost::none;
    }

    const auto type = _validator.get_string_view(message, "type", root_label);
    if (!_validator.ok()) {
        return boost::none;
    }
    // Decided before the other members are required: an event of another type may lack them, and
    // must not be reported as invalid for that.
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

    // The times are parsed only now, after the ok() above has shown that both texts are there.
    // Their failures are collected together with those of the contact data.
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

// The type needs no UTF-8 check, as both callers have already compared it with "pws", which is
// plain ASCII. There is no lookup in the site context either: the message names its project, and
// an event record has no company.
boost::optional<event> data_builder_impl::finish_event(json::validator& _validator, const bus_event& _event,
                                                       timestamp _ts, timestamp _created_at) const
{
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

// Only event_info is JSON; the rest of the record comes from columns of its own. The type is
// copied from its column without being compared with "pws", so the selection of rows decides which
// types get through, and the text needs the UTF-8 check that a bus event can do without.
boost::optional<event> data_builder_impl::process_event_from_db(const db_event& _row) const
{
    json::validator validator("event from db", m_logger, CORE_LOCATION);
    // Owns the contact texts that the views below refer to, so it must stay until build_event()
    // has copied them.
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

// The trackable object takes precedence, and the sublocation is asked only when that object is
// unknown. A known object with an empty project uid yields the empty uid; there is no fall back to
// the sublocation then. The result is a reference and not a copy, so it is to be used before the
// context is changed.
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

// Looks in the same order as the project lookup and misses under the same condition. A bus
// position without a match has therefore been dropped at the project already, and the debug line
// appears once for it; a database position asks only here.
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

void data_builder_impl::append_record_time(std::string& _text, timestamp _ts) const
{
    // The text of a record's times: 2024-05-01T12:34:56.789Z. The date and
    // time of day change once a second at most; the milliseconds are added.
    const time_t seconds = _ts.get_ts();
    // Whole seconds are enough to compare, as the prefix holds nothing finer: 12:34:56.100 and
    // 12:34:56.900 share one, while 12:34:57.000 is formatted anew. The flag covers the first
    // call, when no second has been formatted yet. Only the last second is kept, so times that
    // jump back and forth stay correct but gain nothing.
    if (!m_time_cached || seconds != m_time_seconds) {
        m_time_prefix = _ts.to_iso_8601(false, 'T', false);
        m_time_seconds = seconds;
        m_time_cached = true;
    }
    _text += m_time_prefix;
    _text += '.';
    const unsigned int milliseconds = _ts.get_ms();
    // Pads to three digits: 7 gives 0, 0 and 7, hence "007". From 1000 on, the first division
    // would yield 10 and a character past '9', so such a value is written out in full instead.
    if (milliseconds < 1000) {
        const char digits[] = {static_cast<char>('0' + milliseconds / 100), static_cast<char>('0' + milliseconds / 10 % 10),
                               static_cast<char>('0' + milliseconds % 10)};
        _text.append(digits, sizeof(digits));
    } else {
        append_number(_text, milliseconds);
    }
    _text += 'Z';
}

// The keys and commas are fixed text, so nothing checks the layout. A new member has to be put at
// its place in the ascending order, with the comma in front of its key, and its text must go
// through append_string() to be escaped.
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
    std::string text;
    // Merely an estimate to spare reallocations: the two optional texts and the extra characters
    // of escapes are not counted, and a longer record just makes the string grow.
    text.reserve(200 + _mac.size() + _tk_uid.size() + _area_uid.size() + _project_uid.size() + _company_uid.size());
    text += "{\"area_uid\":";
    append_string(text, _area_uid);
    text += ",\"company_uid\":";
    append_string(text, _company_uid);
    text += ",\"er\":";
    append_optional_number(text, _er);
    text += ",\"fom\":";
    append_optional_number(text, _fom);
    text += ",\"inactive\":";
    text += _inactive ? (*_inactive ? "true" : "false") : "null";
    text += ",\"mac\":";
    append_string(text, _mac);
    text += ",\"project_uid\":";
    append_string(text, _project_uid);
    text += ",\"slvr_mode\":";
    append_optional_string(text, _slvr_mode);
    text += ",\"tk_uid\":";
    append_string(text, _tk_uid);
    // The quotes around the time stand in this literal and the next one, since
    // append_record_time() adds none. Its digits and separators need no escaping.
    text += ",\"ts\":\"";
    append_record_time(text, _ts);
    text += "\",\"type\":";
    append_optional_string(text, _type);
    text += ",\"x\":";
    append_number(text, _x);
    text += ",\"y\":";
    append_number(text, _y);
    text += ",\"z\":";
    append_number(text, _z);
    text += '}';
    // A position is ordered by the same time that it carries as "ts", unlike an event.
    return event{_ts, std::move(text)};
}

// Each argument is required, so no null can occur in an event record, in contrast to a position.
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
    std::string text;
    text.reserve(240 + _object_uid.size() + _object_name.size() + _mac_address.size() + _contact_uid.size()
                 + _contact_name.size() + _contact_mac.size() + _event_type.size() + _project_uid.size());
    text += "{\"contact_mac\":";
    append_string(text, _contact_mac);
    text += ",\"contact_name\":";
    append_string(text, _contact_name);
    text += ",\"contact_uid\":";
    append_string(text, _contact_uid);
    text += ",\"duration\":";
    append_number(text, _duration);
    text += ",\"event_type\":";
    append_string(text, _event_type);
    text += ",\"mac_address\":";
    append_string(text, _mac_address);
    text += ",\"minimal_distance\":";
    append_number(text, _minimal_distance);
    text += ",\"object_name\":";
    append_string(text, _object_name);
    text += ",\"object_uid\":";
    append_string(text, _object_uid);
    text += ",\"project_uid\":";
    append_string(text, _project_uid);
    text += ",\"severity_level\":";
    append_number(text, _severity_level);
    // This is _ts, not the time used for ordering: an event with a _ts of 12:00:00 and a
    // _created_at of 12:00:05 shows 12:00:00 in its text and is ordered as 12:00:05.
    text += ",\"ts\":\"";
    append_record_time(text, _ts);
    text += "\"}";
    // The record is ordered by the time the event was created, which it does
    // not carry.
    return event{_created_at, std::move(text)};
}

}  // namespace orvix
