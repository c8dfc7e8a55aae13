/*
 * Gives one component of a module its own logging front end on top of a shared logger. The level
 * methods return a formatter tied to this object, which callers feed with "%" arguments. The enter
 * methods write a debug line and then return a guard that keeps the indent count raised for as
 * long as it lives. The log methods for exceptions and error codes report at error level.
 */
#include <memory>
#include <string>

#include "core/logger.h"
#include "log_levels.h"

namespace orvix {
namespace libs {
namespace core {

// Module "net" and component "tcp" give the prefix "&net:tcp ". twin() takes this string apart
// again, so a change of its layout has to be made there too.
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

component_logger::ptr component_logger::twin() const
{
    // The prefix is "&", the module, ":", the component and a blank.
    const std::size_t start = 1 + m_module_name.size() + 1;
    // The component name is not stored separately. For "&net:tcp ", start is 5 and the length is 9
    // - 5 - 1 = 3, which yields "tcp".
    return component(m_zmq_prefix.substr(start, m_zmq_prefix.size() - start - 1));
}

component_logger::indent_guard component_logger::raise_indent() const
{
    // The guard lowers the count through a captured this, so the logger must outlive it. A caller
    // that discards the guard loses the indent at once.
    ++m_indent;
    return execute_on_scope_exit([this]() { --m_indent; });
}

component_logger::indent_guard component_logger::enter_function(source_location _location) const
{
    // Logged before the indent goes up, so the line that names the function is not counted as part
    // of its body.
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
    // The check avoids building the exception text when logging is off.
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

}  // namespace core
}  // namespace libs
}  // namespace orvix
