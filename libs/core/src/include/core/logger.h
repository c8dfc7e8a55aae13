#pragma once

#include <atomic>
#include <charconv>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/core/noncopyable.hpp>
#include <boost/format.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <boost/utility/string_view.hpp>

#include "core/exception.h"
#include "core/scope_guard.h"
#include "core/source_location.h"
#include "core/timestamp.h"

namespace orvix {
namespace libs {
namespace core {

class logger;

// A named logger of one component. Records are Boost.Format texts with
// numbered placeholders ("%1%"), fed with operator% and emitted when the
// expression that builds them ends. Each component logger keeps its own
// nesting level: records written inside a traced scope are indented.
class component_logger : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<component_logger>;
    using indent_guard = scope_guard;

    // One record under construction; it is emitted, exactly once, when it is
    // destroyed.
    class formatter
    {
    public:
        formatter(int _log_level, const boost::string_view& _format, const component_logger& _logger);
        formatter(const formatter&) = delete;
        formatter& operator=(const formatter&) = delete;
        formatter(formatter&&) = delete;
        formatter& operator=(formatter&&) = delete;

        // Emits the record; never throws.
        ~formatter();

        // Feeds the next placeholder. A surplus argument, or one whose output
        // fails, does not throw: the record is emitted with a note instead.
        template <typename T>
        formatter& operator%(const T& _argument)
        {
            ++m_arguments;
            if (!m_format_error.empty()) {
                return *this;
            }
            if (m_plain && add_plain_argument(_argument)) {
                return *this;
            }
            use_format_object();
            if (m_format_error.empty()) {
                try {
                    *m_format % _argument;
                } catch (const std::exception& e) {
                    m_format_error = e.what();
                } catch (...) {
                    m_format_error = "Unknown exception";
                }
            }
            return *this;
        }

        // Shows "<short file>:<line> " in front of the text.
        formatter& location(source_location _location);
        // Shows "<short function>: " in front of the text.
        formatter& short_function(source_location _location);
        // Shows "<full function text>: " in front of the text.
        formatter& function(source_location _location);
        // The record's time instead of the time of emission.
        formatter& date_time(timestamp _timestamp);

    private:
        // Most records are plain: a format text of "%N%" placeholders and
        // "%%" only, fed strings, integers and times. Their text is put
        // together directly, as the format object would write it; any other
        // record (or argument) goes through the format object.
        template <typename T>
        bool add_plain_argument(const T& _argument)
        {
            using type = std::decay_t<T>;
            if constexpr (std::is_same_v<type, std::string> || std::is_same_v<type, boost::string_view>
                          || std::is_same_v<type, std::string_view>) {
                return add_plain_text(_argument.data(), _argument.size());
            } else if constexpr (std::is_same_v<type, const char*> || std::is_same_v<type, char*>) {
                if constexpr (std::is_array_v<T>) {
                    // A character array (a literal) is never null.
                    return add_plain_text(_argument, std::char_traits<char>::length(_argument));
                } else {
                    return _argument != nullptr
                           && add_plain_text(_argument, std::char_traits<char>::length(_argument));
                }
            } else if constexpr (std::is_integral_v<type> && !std::is_same_v<type, bool>
                                 && !std::is_same_v<type, char> && !std::is_same_v<type, signed char>
                                 && !std::is_same_v<type, unsigned char> && !std::is_same_v<type, wchar_t>
                                 && !std::is_same_v<type, char16_t> && !std::is_same_v<type, char32_t>) {
                char digits[24];
                const auto written = std::to_chars(digits, digits + sizeof(digits), _argument);
                return add_plain_text(digits, static_cast<std::size_t>(written.ptr - digits));
            } else if constexpr (std::is_same_v<type, timestamp>) {
                const std::string& text = plain_time_text(_argument);
                return add_plain_text(text.data(), text.size());
            } else {
                return false;
            }
        }

        bool add_plain_text(const char* _text, std::size_t _size)
        {
            if (m_plain_count == max_plain_arguments) {
                return false;
            }
            m_plain_spans[m_plain_count++] = {m_plain_texts.size(), _size};
            m_plain_texts.append(_text, _size);
            return true;
        }

        // The stream text of a time, as operator<< writes it.
        // Valid until the thread's next call.
        static const std::string& plain_time_text(timestamp _timestamp);
        // Leaves the plain way: the format object takes the format text and
        // the arguments fed so far.
        void use_format_object();
        // Append the record's text to _text.
        void build_message(std::string& _text) const;
        void build_plain_message(std::string& _text) const;

        boost::optional<boost::format> m_format;
        static constexpr int max_plain_arguments = 8;
        bool m_plain = false;
        // The highest placeholder number of a plain format text.
        int m_plain_placeholders = 0;
        // The texts of the arguments fed, one after the other, and where each is.
        // Its memory is the thread's, lent for the life of the record: most
        // records of a busy thread then allocate nothing.
        std::string m_plain_texts;
        std::pair<std::size_t, std::size_t> m_plain_spans[max_plain_arguments];
        int m_plain_count = 0;
        int m_log_level;
        const component_logger& m_logger;
        boost::optional<source_location> m_source_location;
        boost::string_view m_function;
        boost::optional<timestamp> m_timestamp;
        // Kept to report a format text that does not match its arguments.
        std::string m_format_text;
        std::string m_format_error;
        int m_arguments = 0;
    };

    using log_method = formatter (component_logger::*)(const boost::string_view&) const;

    component_logger(const logger& _logger, const std::string& _module_name, const std::string& _component_name);
    virtual ~component_logger();

    formatter debug(const boost::string_view& _format) const;
    formatter info(const boost::string_view& _format) const;
    formatter warning(const boost::string_view& _format) const;
    formatter error(const boost::string_view& _format) const;

    // A component logger of the same root and module; names do not nest.
    ptr component(const std::string& _component_name) const;
    // A component logger of the same root, module and component, with a
    // nesting level of its own: for another thread, whose records must not
    // take the indent of the traced scopes that this one is inside.
    ptr twin() const;

    // Each logs its debug record at the current level, then raises the level
    // until the returned guard is destroyed.
    indent_guard enter_function(source_location _location) const;
    indent_guard enter_function_short(source_location _location, const boost::string_view& _name) const;
    indent_guard enter_scope(source_location _location) const;
    indent_guard enter_scope(const boost::string_view& _name) const;
    indent_guard enter_scope(source_location _location, const boost::string_view& _name) const;

    // Call only from a catch block: logs the exception being handled.
    void log_exception() const;
    // Call only from a catch block: "Caught exeption" through the root logger
    // at the location, then the exception's text through this logger.
    void log_exception(source_location _location) const;
    void log_exception(const located_exception& _exception) const;
    void log_error(const boost::system::error_code& _error, source_location _location) const;

    // Calls f; logs what it throws and returns false then.
    template <typename F>
    bool execute(F&& _f) const
    {
        try {
            _f();
            return true;
        } catch (...) {
            log_exception();
            return false;
        }
    }

    template <typename F>
    bool execute(source_location _location, F&& _f) const
    {
        try {
            _f();
            return true;
        } catch (...) {
            log_exception(_location);
            return false;
        }
    }

    // The current nesting level of this component logger.
    int get_indent() const { return m_indent.load(); }

private:
    // Raises the nesting level until the returned guard is destroyed.
    indent_guard raise_indent() const;

    mutable std::atomic<int> m_indent{0};
    const logger& m_logger;
    std::string m_module_name;
    std::string m_zmq_prefix;
};

// The process's root logger: it owns the two sinks, syslog and the ZeroMQ
// debug socket, and is also the component logger of its own component.
class logger : public component_logger
{
public:
    logger(const std::string& _module_name, const std::string& _component_name);
    ~logger() override;

    // Debug mode: records are copied to standard error and debug records
    // reach syslog; syslog lines then carry the date and the indent.
    void set_debug(bool _debug);
    bool is_debug() const { return m_debug.load(); }

    bool is_writing_to_socket() const { return m_writing_to_socket.load(); }
    void set_writing_to_socket(bool _writing) { m_writing_to_socket.store(_writing); }

    bool is_logger_enabled() const { return m_enable_logger; }

    // Connects the debug socket to a ZeroMQ endpoint; a malformed endpoint
    // throws the messaging library's exception.
    void connect(std::string _address);

private:
    friend class component_logger;
    struct debug_socket;

    // The parts of a socket message, one after the other.
    using socket_message = std::initializer_list<const std::string*>;

    // Sends one record to syslog at once and hands its socket message to the
    // sender thread; never throws.
    void write(int _log_level, const std::string& _syslog_line, const socket_message& _socket_message) const noexcept;

    std::string m_module_name;
    std::atomic<bool> m_debug{false};
    std::atomic<bool> m_writing_to_socket{true};
    bool m_enable_logger = true;
    // The ZeroMQ context, the socket mutex, the PUSH socket and its sender
    // thread.
    std::unique_ptr<debug_socket> m_debug_socket;
};

namespace detail {

// Four blanks per nesting level and "| "; empty at level 0.
std::string make_indent(int _level);

// The text that syslog receives: the text alone, or in debug mode the date,
// the indent and the text.
std::string make_syslog_line(bool _debug, const std::string& _date, const std::string& _indent,
                             const std::string& _text);

}  // namespace detail

}  // namespace core
}  // namespace libs
}  // namespace orvix
