#pragma once

#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

#include "core/timestamp.h"

namespace orvix {
namespace record_text {

using libs::core::timestamp;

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
inline const char* short_escape(unsigned char _byte)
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

inline bool needs_escape(unsigned char _byte)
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
    // Writes into memory of the thread's record text pool.
    explicit text_writer(std::size_t _length);
    // Writes into _buffer's memory.
    text_writer(std::size_t _length, std::string&& _buffer);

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

}  // namespace record_text
}  // namespace orvix
