/*
 * Picks known members out of a JSON message in one pass over its text, without building a value
 * tree. read_bus_position and read_bus_event each give read_root a callback; the scanner walks the
 * object, calls back with each key while standing at its value, and the callback must read or skip
 * that value before the walk goes on. Everything works on the scanner's one position, which moves
 * only forward, so the first false ends the whole reading with none. Texts in a result are views
 * into the message and stay valid only as long as its bytes do.
 */
#include "records/bus_message_reader.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace orvix {

namespace {

// Deeper values are left to the value tree (whose reader has its own limit).
constexpr int max_depth = 32;
// Longer numbers are left to the value tree: within it a decimal fraction
// cannot overflow or underflow a double, which the JSON library would refuse.
constexpr std::size_t max_number_length = 32;
// At most this many digits fit a 64-bit integer whatever they are.
constexpr std::size_t max_integer_digits = 18;

// One value as the reader saw it.
struct value
{
    enum class kind
    {
        string,
        integer,
        // A number with a decimal fraction.
        fraction,
        boolean,
        null,
        // An object or array, skipped.
        container
    };

    kind m_kind = kind::null;
    boost::string_view m_text;
    // For a fraction this keeps the whole part, 12 for 12.5, so the kind has to be checked before
    // the number is used.
    std::int64_t m_integer = 0;
    bool m_boolean = false;
};

bool is_digit(char _c)
{
    return _c >= '0' && _c <= '9';
}

// Reads one text from the front; every step gives false as soon as the text
// leaves the plain form, which ends the reading.
class scanner
{
public:
    explicit scanner(boost::string_view _text)
        : m_position(_text.data())
        , m_end(_text.data() + _text.size())
    {
    }

    // The blanks the JSON library skips between tokens.
    void skip_blanks()
    {
        while (m_position != m_end
               && (*m_position == ' ' || *m_position == '\t' || *m_position == '\n' || *m_position == '\r')) {
            ++m_position;
        }
    }

    bool at_end() const { return m_position == m_end; }

    bool at(char _c) const { return m_position != m_end && *m_position == _c; }

    // An object's members, each handed to _member(key) with the position at
    // its value, which _member must read (or skip) and give true for.
    template <typename Member>
    bool read_object(int _depth, Member&& _member)
    {
        // The nesting check comes before any member is read, which bounds the recursion through
        // read_value: an object at depth 32 is taken, one at depth 33 is not.
        if (!at('{') || _depth > max_depth) {
            return false;
        }
        ++m_position;
        skip_blanks();
        if (at('}')) {
            ++m_position;
            return true;
        }
        for (;;) {
            boost::string_view key;
            if (!read_string(key)) {
                return false;
            }
            skip_blanks();
            if (!at(':')) {
                return false;
            }
            ++m_position;
            skip_blanks();
            // The callback leaves the position right behind the value; false from it, as for a
            // repeated member, ends the object too.
            if (!_member(key)) {
                return false;
            }
            skip_blanks();
            if (at('}')) {
                ++m_position;
                return true;
            }
            // A comma must be followed by another member: the library's
            // tolerance of a trailing one is not copied.
            if (!at(',')) {
                return false;
            }
            ++m_position;
            skip_blanks();
        }
    }

    // A value of any kind; an object or array is skipped whole.
    bool read_value(value& _value, int _depth)
    {
        if (m_position == m_end) {
            return false;
        }
        switch (*m_position) {
        case '"':
            _value.m_kind = value::kind::string;
            return read_string(_value.m_text);
        case '{':
            _value.m_kind = value::kind::container;
            // _depth is the level of the enclosing container, so what is skipped here lies one
            // level deeper: an object met as a value at depth 2 opens depth 3.
            return read_object(_depth + 1, [this, _depth](boost::string_view) { return skip_value(_depth + 1); });
        case '[':
            _value.m_kind = value::kind::container;
            return skip_array(_depth + 1);
        case 't':
            _value.m_kind = value::kind::boolean;
            _value.m_boolean = true;
            return read_literal("true");
        case 'f':
            _value.m_kind = value::kind::boolean;
            _value.m_boolean = false;
            return read_literal("false");
        case 'n':
            _value.m_kind = value::kind::null;
            return read_literal("null");
        default:
            // Also the way out for bytes that start no value, such as a closing bracket or a plus
            // sign: read_number refuses them.
            return read_number(_value);
        }
    }

    bool skip_value(int _depth)
    {
        // Skipping still parses: an escape or an exponent inside an unused member ends the reading
        // as well.
        value skipped;
        return read_value(skipped, _depth);
    }

private:
    // Only the bytes up to the closing quote; a backslash (whose escapes the
    // library decodes) or a control character is not taken.
    bool read_string(boost::string_view& _text)
    {
        if (!at('"')) {
            return false;
        }
        const char* const begin = ++m_position;
        for (; m_position != m_end; ++m_position) {
            // Unsigned, because where char is signed the bytes above 0x7F of a UTF-8 text would be
            // negative and pass for control characters below.
            const unsigned char byte = static_cast<unsigned char>(*m_position);
            if (byte == '"') {
                _text = boost::string_view(begin, static_cast<std::size_t>(m_position - begin));
                ++m_position;
                return true;
            }
            if (byte == '\\' || byte < 0x20) {
                return false;
            }
        }
        return false;
    }

    bool read_literal(boost::string_view _literal)
    {
        // The length is compared first so that memcmp does not read past the end. What follows the
        // literal is left to the caller: for truex the enclosing object finds x where a comma or
        // brace is due.
        if (static_cast<std::size_t>(m_end - m_position) < _literal.size()
            || std::memcmp(m_position, _literal.data(), _literal.size()) != 0) {
            return false;
        }
        m_position += _literal.size();
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)? ; no exponent, no leading zeros.
    bool read_number(value& _value)
    {
        const char* const begin = m_position;
        const bool negative = at('-');
        if (negative) {
            ++m_position;
        }
        if (m_position == m_end || !is_digit(*m_position)) {
            return false;
        }
        const char* const digits = m_position;
        std::int64_t magnitude = 0;
        if (*m_position == '0') {
            ++m_position;
        } else {
            for (; m_position != m_end && is_digit(*m_position); ++m_position) {
                // Checked before a nineteenth digit is added: 18 nines are still below the 64-bit
                // maximum of about 9.2e18, so neither magnitude nor its negation can overflow.
                if (static_cast<std::size_t>(m_position - digits) == max_integer_digits) {
                    return false;
                }
                magnitude = magnitude * 10 + (*m_position - '0');
            }
        }
        // True only after a leading zero, as in 007, since the loop above runs on to the first
        // non-digit.
        if (m_position != m_end && is_digit(*m_position)) {
            return false;
        }
        _value.m_kind = value::kind::integer;
        _value.m_integer = negative ? -magnitude : magnitude;
        if (at('.')) {
            ++m_position;
            if (m_position == m_end || !is_digit(*m_position)) {
                return false;
            }
            while (m_position != m_end && is_digit(*m_position)) {
                ++m_position;
            }
            _value.m_kind = value::kind::fraction;
        }
        // An exponent would change the value already computed, so 1e3 is refused rather than taken
        // as 1.
        if (at('e') || at('E')) {
            return false;
        }
        // The sign and the point count too. Only a fraction can exceed the limit, as an integer
        // has at most 19 characters here.
        return static_cast<std::size_t>(m_position - begin) <= max_number_length;
    }

    bool skip_array(int _depth)
    {
        if (!at('[') || _depth > max_depth) {
            return false;
        }
        ++m_position;
        skip_blanks();
        if (at(']')) {
            ++m_position;
            return true;
        }
        for (;;) {
            // Elements are read with the depth of the array itself, which the caller has already
            // raised by one. In [1,] the closing bracket after the comma reaches read_number,
            // which refuses it.
            if (!skip_value(_depth)) {
                return false;
            }
            skip_blanks();
            if (at(']')) {
                ++m_position;
                return true;
            }
            if (!at(',')) {
                return false;
            }
            ++m_position;
            skip_blanks();
        }
    }

    const char* m_position;
    const char* const m_end;
};

// The whole text: one object at the root, only blanks around it.
template <typename Member>
bool read_root(boost::string_view _message, Member&& _member)
{
    scanner reader(_message);
    reader.skip_blanks();
    if (!reader.read_object(1, [&](boost::string_view _key) { return _member(reader, _key); })) {
        return false;
    }
    reader.skip_blanks();
    // Anything but blanks behind the root object, such as a second object, makes the whole message
    // refused.
    return reader.at_end();
}

// Marks a member seen; false for the second time.
bool first_time(bool& _seen)
{
    if (_seen) {
        return false;
    }
    _seen = true;
    return true;
}

bool read_string_member(scanner& _reader, int _depth, boost::string_view& _text)
{
    value read;
    if (!_reader.read_value(read, _depth) || read.m_kind != value::kind::string) {
        return false;
    }
    _text = read.m_text;
    return true;
}

// A required number: the 64-bit value is range-checked before the cast, so 3000000000, which a
// 32-bit int cannot hold, gives false, and so does 3.0, which is a fraction.
bool read_int_member(scanner& _reader, int _depth, int& _number)
{
    value read;
    if (!_reader.read_value(read, _depth) || read.m_kind != value::kind::integer
        || read.m_integer < std::numeric_limits<int>::min() || read.m_integer > std::numeric_limits<int>::max()) {
        return false;
    }
    _number = static_cast<int>(read.m_integer);
    return true;
}

// Compared as 64-bit values: with a 32-bit unsigned int 4294967295 is in range, while 4294967296
// and -1 are not.
bool in_uint_range(const value& _value)
{
    return _value.m_kind == value::kind::integer && _value.m_integer >= 0
           && _value.m_integer <= std::numeric_limits<unsigned int>::max();
}

// An optional text: a string, else none whatever the value is.
bool read_optional_string(scanner& _reader, int _depth, boost::optional<boost::string_view>& _text)
{
    value read;
    if (!_reader.read_value(read, _depth)) {
        return false;
    }
    _text = read.m_kind == value::kind::string ? boost::make_optional(read.m_text) : boost::none;
    return true;
}

// An optional count: an integer in range, else none; a fraction (which may
// be a whole number to the library) is not taken.
bool read_optional_uint(scanner& _reader, int _depth, boost::optional<unsigned int>& _number)
{
    value read;
    if (!_reader.read_value(read, _depth) || read.m_kind == value::kind::fraction) {
        return false;
    }
    _number = in_uint_range(read) ? boost::make_optional(static_cast<unsigned int>(read.m_integer)) : boost::none;
    return true;
}

// An optional flag: only the literals true and false count, so 1 or null gives none without ending
// the reading.
bool read_optional_bool(scanner& _reader, int _depth, boost::optional<bool>& _flag)
{
    value read;
    if (!_reader.read_value(read, _depth)) {
        return false;
    }
    _flag = read.m_kind == value::kind::boolean ? boost::make_optional(read.m_boolean) : boost::none;
    return true;
}

}  // namespace

boost::optional<bus_position> read_bus_position(boost::string_view _message)
{
    bus_position position;
    // Which members have been met. Each flag makes a second occurrence fail; those of the required
    // members are checked again at the end.
    struct
    {
        bool tk_uid = false;
        bool ts = false;
        bool data = false;
        bool x = false;
        bool y = false;
        bool z = false;
        bool sl_uid = false;
        bool mac = false;
        bool type = false;
        bool er = false;
        bool slvr_mode = false;
        bool inactive = false;
        bool fom = false;
    } seen;

    // Handles the members of data. first_time runs before the value is read, so a repeated member
    // is refused before it can overwrite the first.
    const auto data_member = [&](scanner& _reader, boost::string_view _key) {
        constexpr int depth = 2;
        if (_key == "x") {
            return first_time(seen.x) && read_int_member(_reader, depth, position.x);
        }
        if (_key == "y") {
            return first_time(seen.y) && read_int_member(_reader, depth, position.y);
        }
        if (_key == "z") {
            return first_time(seen.z) && read_int_member(_reader, depth, position.z);
        }
        if (_key == "sl_uid") {
            return first_time(seen.sl_uid) && read_string_member(_reader, depth, position.sl_uid);
        }
        if (_key == "mac") {
            return first_time(seen.mac) && read_string_member(_reader, depth, position.mac);
        }
        if (_key == "type") {
            return first_time(seen.type) && read_optional_string(_reader, depth, position.type);
        }
        if (_key == "er") {
            return first_time(seen.er) && read_optional_uint(_reader, depth, position.er);
        }
        if (_key == "slvr_mode") {
            return first_time(seen.slvr_mode) && read_optional_string(_reader, depth, position.slvr_mode);
        }
        if (_key == "inactive") {
            return first_time(seen.inactive) && read_optional_bool(_reader, depth, position.inactive);
        }
        if (_key == "fom") {
            return first_time(seen.fom) && read_optional_uint(_reader, depth, position.fom);
        }
        return _reader.skip_value(depth);
    };
    const auto root_member = [&](scanner& _reader, boost::string_view _key) {
        constexpr int depth = 1;
        if (_key == "tk_uid") {
            return first_time(seen.tk_uid) && read_string_member(_reader, depth, position.tk_uid);
        }
        if (_key == "ts") {
            return first_time(seen.ts) && read_string_member(_reader, depth, position.ts);
        }
        if (_key == "data") {
            // read_object itself fails when data is not an object, so null here refuses the
            // message, whereas read_bus_event only marks its event incomplete.
            return first_time(seen.data) && _reader.read_object(depth + 1, [&](boost::string_view _data_key) {
                return data_member(_reader, _data_key);
            });
        }
        return _reader.skip_value(depth);
    };
    if (!read_root(_message, root_member)) {
        return boost::none;
    }
    // The members type, er, slvr_mode, inactive and fom are optional: when missing, they keep the
    // state a new bus_position has.
    if (!seen.tk_uid || !seen.ts || !seen.data || !seen.x || !seen.y || !seen.z || !seen.sl_uid || !seen.mac) {
        return boost::none;
    }
    return position;
}

// Gives none only when the text cannot be read, a known member repeats, or type is missing or not
// a string. An event whose other members are missing or mistyped is still returned, with complete
// false, so its fields count only after that flag has been checked.
boost::optional<bus_event> read_bus_event(boost::string_view _message)
{
    bus_event event;
    // Members read once each, in the order of the names below.
    static const boost::string_view root_names[] = {"obj_uid", "obj_name", "mac_address", "project_uid", "ts",
                                                    "created_at"};
    static const boost::string_view text_names[] = {"contact_uid", "contact_name", "contact_mac"};
    static const boost::string_view count_names[] = {"minimal_distance", "severity_level", "duration"};
    // The targets run parallel to the name tables: index i means the same member in both, so
    // reordering one means reordering the other. A new name also needs larger seen arrays and loop
    // limits.
    boost::string_view* const root_texts[] = {&event.obj_uid,     &event.obj_name, &event.mac_address,
                                              &event.project_uid, &event.ts,       &event.created_at};
    boost::string_view* const contact_texts[] = {&event.contact_uid, &event.contact_name, &event.contact_mac};
    unsigned int* const counts[] = {&event.minimal_distance, &event.severity_level, &event.duration};
    bool root_seen[6] = {};
    bool text_seen[3] = {};
    bool count_seen[3] = {};
    bool type_seen = false;
    bool data_seen = false;
    // A member of another type than the builder takes.
    bool mistyped = false;

    const auto data_member = [&](scanner& _reader, boost::string_view _key) {
        constexpr int depth = 2;
        for (std::size_t i = 0; i < 3; ++i) {
            if (_key == text_names[i]) {
                value read;
                if (!first_time(text_seen[i]) || !_reader.read_value(read, depth)) {
                    return false;
                }
                // A wrong kind is noted rather than refused; the text stored is then just the
                // default view, and complete ends up false.
                mistyped = mistyped || read.m_kind != value::kind::string;
                *contact_texts[i] = read.m_text;
                return true;
            }
            if (_key == count_names[i]) {
                value read;
                if (!first_time(count_seen[i]) || !_reader.read_value(read, depth)) {
                    return false;
                }
                // Noted before the cast: -1 would wrap to the largest unsigned int and 12.5 would
                // become 12, but complete is then false.
                mistyped = mistyped || !in_uint_range(read);
                *counts[i] = static_cast<unsigned int>(read.m_integer);
                return true;
            }
        }
        return _reader.skip_value(depth);
    };
    const auto root_member = [&](scanner& _reader, boost::string_view _key) {
        constexpr int depth = 1;
        if (_key == "type") {
            return first_time(type_seen) && read_string_member(_reader, depth, event.type);
        }
        if (_key == "data") {
            if (!first_time(data_seen)) {
                return false;
            }
            // Tested before read_object, which would refuse the whole message: null for data only
            // makes the event incomplete.
            if (!_reader.at('{')) {
                mistyped = true;
                return _reader.skip_value(depth);
            }
            return _reader.read_object(depth + 1, [&](boost::string_view _data_key) {
                return data_member(_reader, _data_key);
            });
        }
        for (std::size_t i = 0; i < 6; ++i) {
            if (_key == root_names[i]) {
                value read;
                if (!first_time(root_seen[i]) || !_reader.read_value(read, depth)) {
                    return false;
                }
                mistyped = mistyped || read.m_kind != value::kind::string;
                *root_texts[i] = read.m_text;
                return true;
            }
        }
        return _reader.skip_value(depth);
    };
    if (!read_root(_message, root_member) || !type_seen) {
        return boost::none;
    }
    // Complete means that data, the six root texts and the six members of data were all met with
    // the expected kind; type was already required above.
    event.complete = !mistyped && data_seen;
    for (const bool each : root_seen) {
        event.complete = event.complete && each;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        event.complete = event.complete && text_seen[i] && count_seen[i];
    }
    return event;
}

}  // namespace orvix
