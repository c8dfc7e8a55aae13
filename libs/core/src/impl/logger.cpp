#include "core/logger.h"

#include <mutex>
#include <syslog.h>

#include <zmq.hpp>

namespace orvix {
namespace libs {
namespace core {

namespace {

constexpr int level_debug = LOG_DEBUG;     // 7
constexpr int level_info = LOG_INFO;       // 6
constexpr int level_warning = LOG_WARNING; // 4
constexpr int level_error = LOG_ERR;       // 3

constexpr int debug_socket_linger_ms = 5000;

}  // namespace

namespace detail {

std::string make_indent(int _level)
{
    if (_level <= 0) {
        return std::string();
    }
    return std::string(static_cast<size_t>(_level) * 4, ' ') + "| ";
}

std::string make_syslog_line(bool _debug, const std::string& _date, const std::string& _indent,
                             const std::string& _text)
{
    if (!_debug) {
        return _text;
    }
    return _date + _indent + _text;
}

}  // namespace detail

// ---------------------------------------------------------------- formatter

component_logger::formatter::formatter(int _log_level, const boost::string_view& _format,
                                       const component_logger& _logger)
    : m_log_level(_log_level)
    , m_logger(_logger)
    , m_format_text(_format.data(), _format.size())
{
    // A bad format text is a programming error of the caller; it must not take
    // the process down, so it is reported in the record itself.
    try {
        m_format.parse(m_format_text);
    } catch (const std::exception& e) {
        m_format_error = e.what();
    } catch (...) {
        m_format_error = "Unknown exception";
    }
}

component_logger::formatter& component_logger::formatter::location(source_location _location)
{
    m_source_location = _location;
    return *this;
}

component_logger::formatter& component_logger::formatter::short_function(source_location _location)
{
    m_function = _location.short_function();
    return *this;
}

component_logger::formatter& component_logger::formatter::function(source_location _location)
{
    m_function = _location.function();
    return *this;
}

component_logger::formatter& component_logger::formatter::date_time(timestamp _timestamp)
{
    m_timestamp = _timestamp;
    return *this;
}

std::string component_logger::formatter::build_message() const
{
    std::string text;
    if (m_source_location) {
        const auto file = m_source_location->short_file();
        text.append(file.data(), file.size());
        text += ':';
        text += std::to_string(m_source_location->line());
        text += ' ';
    }
    if (!m_function.empty()) {
        text.append(m_function.data(), m_function.size());
        text += ": ";
    }
    std::string error = m_format_error;
    if (error.empty()) {
        try {
            text += m_format.str();
            return text;
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "Unknown exception";
        }
    }
    // The format text and its arguments do not match: keep the record, with
    // the raw format text and what went wrong.
    text += m_format_text;
    text += " [log format error: ";
    text += error;
    text += "; arguments given: ";
    text += std::to_string(m_arguments);
    text += ']';
    return text;
}

component_logger::formatter::~formatter()
{
    try {
        const timestamp now = timestamp::current_time();
        const timestamp time = m_timestamp ? *m_timestamp : now;
        const std::string date = time.to_iso_8601(true, ' ', false) + ' ';
        const std::string indent = detail::make_indent(m_logger.m_indent.load());
        const std::string text = build_message();
        const logger& root = m_logger.m_logger;
        const std::string syslog_line = detail::make_syslog_line(root.is_debug(), date, indent, text);
        std::string socket_message;
        if (root.is_writing_to_socket()) {
            socket_message.reserve(m_logger.m_zmq_prefix.size() + date.size() + indent.size() + text.size());
            socket_message += m_logger.m_zmq_prefix;
            socket_message += date;
            socket_message += indent;
            socket_message += text;
        }
        root.write(m_log_level, syslog_line, socket_message);
    } catch (...) {
        // Out of memory or the like: at least the format text reaches syslog.
        syslog(m_log_level, "%s", m_format_text.c_str());
    }
}

// ---------------------------------------------------------- component_logger

component_logger::component_logger(const logger& _logger, const std::string& _module_name,
                                   const std::string& _component_name)
    : m_logger(_logger)
    , m_module_name(_module_name)
    , m_zmq_prefix("&" + _module_name + ":" + _component_name + " ")
{
}

component_logger::~component_logger() = default;

component_logger::formatter component_logger::debug(const boost::string_view& _format) const
{
    return formatter(level_debug, _format, *this);
}

component_logger::formatter component_logger::info(const boost::string_view& _format) const
{
    return formatter(level_info, _format, *this);
}

component_logger::formatter component_logger::warning(const boost::string_view& _format) const
{
    return formatter(level_warning, _format, *this);
}

component_logger::formatter component_logger::error(const boost::string_view& _format) const
{
    return formatter(level_error, _format, *this);
}

component_logger::ptr component_logger::component(const std::string& _component_name) const
{
    return std::make_unique<component_logger>(m_logger, m_module_name, _component_name);
}

component_logger::indent_guard component_logger::raise_indent() const
{
    ++m_indent;
    return execute_on_scope_exit([this]() { --m_indent; });
}

component_logger::indent_guard component_logger::enter_function(source_location _location) const
{
    debug("%1%") % _location.function();
    return raise_indent();
}

component_logger::indent_guard component_logger::enter_function_short(source_location _location,
                                                                       const boost::string_view& _name) const
{
    debug("%1%: %2%") % _location.short_function() % _name;
    return raise_indent();
}

component_logger::indent_guard component_logger::enter_scope(source_location _location) const
{
    debug("%1%:%2%") % _location.short_file() % _location.line();
    return raise_indent();
}

component_logger::indent_guard component_logger::enter_scope(const boost::string_view& _name) const
{
    debug("%1%") % _name;
    return raise_indent();
}

component_logger::indent_guard component_logger::enter_scope(source_location _location,
                                                             const boost::string_view& _name) const
{
    debug("%1%:%2% (%3%)") % _location.short_file() % _location.line() % _name;
    return raise_indent();
}

void component_logger::log_exception() const
{
    if (m_logger.is_logger_enabled()) {
        error("%1%") % exception_to_string();
    }
}

void component_logger::log_exception(source_location _location) const
{
    m_logger.error("Caught exeption").location(_location);
    log_exception();
}

void component_logger::log_exception(const located_exception& _exception) const
{
    if (m_logger.is_logger_enabled()) {
        error("%1%") % exception_to_string(_exception);
    }
}

void component_logger::log_error(const boost::system::error_code& _error, source_location _location) const
{
    if (m_logger.is_logger_enabled()) {
        error("%1%:%2%: %3%") % _location.short_file() % _location.line() % _error.message();
    }
}

// -------------------------------------------------------------------- logger

struct logger::debug_socket
{
    zmq::context_t m_zmq_context;
    std::mutex m_socket_mutex;
    zmq::socket_t m_debug_socket{m_zmq_context, zmq::socket_type::push};
};

logger::logger(const std::string& _module_name, const std::string& _component_name)
    : component_logger(*this, _module_name, _component_name)
    , m_module_name(_module_name)
    , m_debug_socket(std::make_unique<debug_socket>())
{
    m_debug_socket->m_debug_socket.set(zmq::sockopt::linger, debug_socket_linger_ms);
    openlog(m_module_name.c_str(), 0, LOG_USER);
    set_debug(false);
    info("Starting %1%") % m_module_name;
}

logger::~logger()
{
    closelog();
    try {
        {
            std::lock_guard<std::mutex> lock(m_debug_socket->m_socket_mutex);
            m_debug_socket->m_debug_socket.close();
        }
        // Waits until the queued records are delivered or the linger is over.
        m_debug_socket->m_zmq_context.close();
    } catch (...) {
        // Nothing can be reported any more.
    }
}

void logger::set_debug(bool _debug)
{
    closelog();
    openlog(m_module_name.c_str(), _debug ? LOG_PERROR : 0, LOG_USER);
    setlogmask(LOG_UPTO(_debug ? LOG_DEBUG : LOG_INFO));
    m_debug = _debug;
}

void logger::connect(std::string _address)
{
    {
        std::lock_guard<std::mutex> lock(m_debug_socket->m_socket_mutex);
        m_debug_socket->m_debug_socket.connect(_address);
    }
    debug("Connected to socket");
}

void logger::write(int _log_level, const std::string& _syslog_line, const std::string& _socket_message) const noexcept
{
    syslog(_log_level, "%s", _syslog_line.c_str());
    if (_socket_message.empty()) {
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(m_debug_socket->m_socket_mutex);
        // A record the socket cannot queue at once is dropped: logging never
        // waits for the collector.
        m_debug_socket->m_debug_socket.send(zmq::buffer(_socket_message), zmq::send_flags::dontwait);
    } catch (...) {
        // Lost for the socket only; syslog has it already.
    }
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
