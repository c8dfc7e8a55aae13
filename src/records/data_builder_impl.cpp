#include "records/data_builder_impl.h"

#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>

#include <json/value.h>

#include "core/json.h"
#include "core/source_location.h"
#include "records/record_text_pool.h"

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

boost::optional<boost::string_view> as_view(const boost::optional<std::string>& _value)
{
    return _value ? boost::make_optional(boost::string_view(*_value)) : boost::none;
}

// Records are written directly, key by key in ascending order, as the JSON
// writer would write their value tree (compact, UTF-8 unescaped), except that
// the hexadecimal digits of "\u" escapes are upper case. A string's JSON text
// is the quote, the backslash and control characters escaped (the short
// escapes where JSON has them, else "\u" with upper-case digits) and every
// other byte as it is.
//
// A record is written twice by the same steps: first into a length_counter,
// which finds how long it can be, then into a text_writer over a buffer of
// that size, which copies each piece without the capacity check and call
// that every append of a string makes.

// A number's text is never longer: its digits and a sign.
template <typename T>
constexpr std::size_t max_number_length = std::numeric_limits<T>::digits10 + 2;

// The escape of a byte that JSON has a short one for, else null.
const char* short_escape(unsigned char _byte)
{
    switch (_byte) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return nullptr;
    }
}

bool needs_escape(unsigned char _byte)
{
    return _byte < 0x20 || _byte == '"' || _byte == '\\';
}

// The longest text that the writer's steps can make.
class length_counter
{
public:
    template <std::size_t N>
    void literal(const char (&)[N])
    {
        m_length += N - 1;
    }

    void raw(boost::string_view _text) { m_length += _text.size(); }

    void string(boost::string_view _value)
    {
        m_length += _value.size() + 2;
        for (const char c : _value) {
            const unsigned char byte = static_cast<unsigned char>(c);
            if (needs_escape(byte)) {
                m_length += short_escape(byte) ? 1 : 5;
            }
        }
    }

    template <typename T>
    void number(T)
    {
        m_length += max_number_length<T>;
    }

    // The length counted so far.
    std::size_t size() const { return m_length; }

private:
    std::size_t m_length = 0;
};

// Writes the steps into a buffer of the length the counter found.
class text_writer
{
public:
    explicit text_writer(std::size_t _length)
        : text_writer(_length, record_text_pool::take())
    {
    }

    // Writes into _buffer's memory.
    text_writer(std::size_t _length, std::string&& _buffer)
        : m_text(std::move(_buffer))
    {
        if (m_text.capacity() < _length) {
            // Grown, the string would double its memory (and every stored
            // record would hold that much): a fresh one takes what the
            // allocator would give anyway, in steps of 16 bytes.
            std::string fresh;
            fresh.reserve((_length + 16) / 16 * 16 - 1);
            m_text.swap(fresh);
        }
        m_text.resize(_length);
        m_out = &m_text[0];
    }

    template <std::size_t N>
    void literal(const char (&_text)[N])
    {
        std::memcpy(m_out, _text, N - 1);
        m_out += N - 1;
    }

    void raw(boost::string_view _text)
    {
        std::memcpy(m_out, _text.data(), _text.size());
        m_out += _text.size();
    }

    void string(boost::string_view _value)
    {
        static constexpr char hex_digits[] = "0123456789ABCDEF";
        *m_out++ = '"';
        const char* run = _value.data();
        const char* const end = run + _value.size();
        for (const char* position = run; position != end; ++position) {
            const unsigned char byte = static_cast<unsigned char>(*position);
            if (!needs_escape(byte)) {
                continue;
            }
            raw(boost::string_view(run, static_cast<std::size_t>(position - run)));
            run = position + 1;
            if (const char* escape = short_escape(byte)) {
                m_out[0] = escape[0];
                m_out[1] = escape[1];
                m_out += 2;
            } else {
                const char escape_text[] = {'\\', 'u', '0', '0', hex_digits[byte >> 4], hex_digits[byte & 0x0F]};
                std::memcpy(m_out, escape_text, sizeof(escape_text));
                m_out += sizeof(escape_text);
            }
        }
        raw(boost::string_view(run, static_cast<std::size_t>(end - run)));
        *m_out++ = '"';
    }

    template <typename T>
    void number(T _value)
    {
        m_out = std::to_chars(m_out, m_out + max_number_length<T>, _value).ptr;
    }

    // The length written so far.
    std::size_t size() const { return static_cast<std::size_t>(m_out - m_text.data()); }

    std::string finish()
    {
        m_text.resize(static_cast<std::size_t>(m_out - m_text.data()));
        return std::move(m_text);
    }

private:
    std::string m_text;
    char* m_out = nullptr;
};

template <typename Writer>
void write_optional_string(Writer& _writer, const boost::optional<boost::string_view>& _value)
{
    if (_value) {
        _writer.string(*_value);
    } else {
        _writer.literal("null");
    }
}

template <typename Writer, typename T>
void write_optional_number(Writer& _writer, const boost::optional<T>& _value)
{
    if (_value) {
        _writer.number(*_value);
    } else {
        _writer.literal("null");
    }
}

// A record's time: its date and time of day as given, then its milliseconds.
template <typename Writer>
void write_record_time(Writer& _writer, boost::string_view _date_and_time, timestamp _ts)
{
    _writer.raw(_date_and_time);
    _writer.literal(".");
    const unsigned int milliseconds = _ts.get_ms();
    if (milliseconds < 1000) {
        const char digits[] = {static_cast<char>('0' + milliseconds / 100),
                               static_cast<char>('0' + milliseconds / 10 % 10),
                               static_cast<char>('0' + milliseconds % 10), '\0'};
        _writer.literal(digits);
    } else {
        _writer.number(milliseconds);
    }
    _writer.literal("Z");
}

// Counts the steps of _write, then writes them.
template <typename Write>
std::string write_record(Write&& _write)
{
    length_counter counter;
    _write(counter);
    text_writer writer(counter.size());
    _write(writer);
    return writer.finish();
}

// The same into _text, whose memory is reused.
template <typename Write>
void write_record_into(std::string& _text, Write&& _write)
{
    length_counter counter;
    _write(counter);
    text_writer writer(counter.size(), std::move(_text));
    _write(writer);
    _text = writer.finish();
}

// Writes the record of a position at the time _ts (its "ts" text is not
// read); _context_uid(writer, company) writes the company (true) or the
// project uid (false), or marks its place.
template <typename Writer, typename ContextUid>
void write_pos(Writer& _writer, const bus_position& _pos, timestamp _ts, boost::string_view _date_and_time,
               ContextUid&& _context_uid)
{
    _writer.literal("{\"area_uid\":");
    _writer.string(_pos.sl_uid);
    _writer.literal(",\"company_uid\":");
    _context_uid(_writer, true);
    _writer.literal(",\"er\":");
    write_optional_number(_writer, _pos.er);
    _writer.literal(",\"fom\":");
    write_optional_number(_writer, _pos.fom);
    _writer.literal(",\"inactive\":");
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

data_builder_impl::data_builder_impl(context::context& _context, const libs::core::component_logger& _logger)
    : m_context(_context)
    , m_logger(_logger)
{
}

boost::optional<event> data_builder_impl::process_pos_from_zmq(boost::string_view _message) const
{
    return process_pos_from_zmq(_message, reading::plain_first);
}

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

bool data_builder_impl::draft_pos(boost::string_view _message, reading _reading,
                                  libs::core::source_location _location, record_draft& _draft) const
{
    json::validator validator("$pos", m_logger, _location);
    boost::optional<bus_position> position;
    if (_reading == reading::plain_first) {
        position = read_bus_position(_message);
    }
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
    const json::parse_result parsed = m_reader.try_parse(_message);
    const Json::Value& message = _validator.ensure_ok(parsed, _message);
    if (!_validator.ok()) {
        return false;
    }

    const auto tk_uid = _validator.get_string_view(message, "tk_uid", root_label);
    const auto ts_text = _validator.get_string_view(message, "ts", root_label);
    const auto data = _validator.get_object(message, "data", root_label);
    if (!_validator.ok()) {
        return false;
    }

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
    if (!_validator.ok()) {
        return false;
    }

    const boost::string_view date_and_time = record_date_and_time(_ts);
    write_record_into(_draft.text, [&](auto& _writer) {
        write_pos(_writer, _position, _ts, date_and_time, [&](auto& _at, bool _company) {
            (_company ? _draft.company_at : _draft.project_at) = _at.size();
        });
    });
    _draft.timestamp = _ts;
    _draft.tk_uid.assign(_position.tk_uid.data(), _position.tk_uid.size());
    _draft.sl_uid.assign(_position.sl_uid.data(), _position.sl_uid.size());
    _draft.location = _location;
    return true;
}

boost::optional<event> data_builder_impl::finish_pos_from_zmq(record_draft& _draft) const
{
    json::validator validator("$pos", m_logger, _draft.location);
    const auto project_uid = get_project_uid_from_context(_draft.tk_uid, _draft.sl_uid);
    if (!project_uid) {
        return boost::none;
    }
    const auto company_uid = get_company_uid_from_context(_draft.tk_uid, _draft.sl_uid);
    if (!company_uid) {
        return boost::none;
    }
    validator.ensure_utf8(*project_uid, "project_uid", context_label);
    validator.ensure_utf8(*company_uid, "company_uid", context_label);
    if (!validator.ok()) {
        return boost::none;
    }
    const boost::string_view text = _draft.text;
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
    return build_pos(_row, *company_uid);
}

boost::optional<event> data_builder_impl::process_event_from_zmq(boost::string_view _message) const
{
    return process_event_from_zmq(_message, reading::plain_first);
}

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
    if (!record) {
        return false;
    }
    _draft.timestamp = record->timestamp;
    _draft.text = std::move(record->value);
    return true;
}

boost::optional<event> data_builder_impl::finish_event_from_zmq(record_draft& _draft) const
{
    return event{_draft.timestamp, std::move(_draft.text)};
}

boost::optional<event> data_builder_impl::event_from_tree(json::validator& _validator,
                                                          boost::string_view _message) const
{
    const json::parse_result parsed = m_reader.try_parse(_message);
    const Json::Value& message = _validator.ensure_ok(parsed, _message);
    if (!_validator.ok()) {
        return boost::none;
    }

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

boost::string_view data_builder_impl::record_date_and_time(timestamp _ts) const
{
    // The text of a record's times: 2024-05-01T12:34:56.789Z. The date and
    // time of day change once a second at most; the milliseconds are added.
    const time_t seconds = _ts.get_ts();
    if (!m_time_cached || seconds != m_time_seconds) {
        m_time_prefix = _ts.to_iso_8601(false, 'T', false);
        m_time_seconds = seconds;
        m_time_cached = true;
    }
    return m_time_prefix;
}

boost::optional<event> data_builder_impl::build_pos(const db_pos& _row, boost::string_view _company_uid) const
{
    // The row as the bus message it stands for; a row has no "er".
    bus_position position;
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
    std::string text = write_record([&](auto& _writer) {
        write_pos(_writer, position, _row.ts, date_and_time, [&](auto& _to, bool _company) {
            _to.string(_company ? _company_uid : boost::string_view(_row.project_uid));
        });
    });
    return event{_row.ts, std::move(text)};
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
        _writer.literal(",\"ts\":\"");
        write_record_time(_writer, date_and_time, _ts);
        _writer.literal("\"}");
    });
    // The record is ordered by the time the event was created, which it does
    // not carry.
    return event{_created_at, std::move(text)};
}

}  // namespace orvix
