#pragma once

#include <boost/utility/string_view.hpp>

namespace orvix {
namespace libs {
namespace core {

// The place in the source code of a call site: its line, file and the full
// signature of the enclosing function. The views refer to the compiler's
// static literals, so a location is valid for the whole run.
class source_location
{
public:
    source_location() = default;
    source_location(long _line, boost::string_view _file, boost::string_view _function)
        : m_line(_line)
        , m_file(_file)
        , m_function(_function)
    {
    }

    long line() const { return static_cast<long>(m_line); }
    boost::string_view file() const { return m_file; }
    boost::string_view function() const { return m_function; }

    // The file's path below the source root, beginning with "/"; empty when
    // the path is not longer than the source root.
    boost::string_view short_file() const { return remove_directory_prefix(m_file); }

    // The qualified name of the function, without return type and parameters.
    boost::string_view short_function() const;

private:
    static boost::string_view remove_directory_prefix(boost::string_view _path);
    static boost::string_view find_short_function(boost::string_view _function);

    int64_t m_line = 0;
    boost::string_view m_file = "unknown file";
    boost::string_view m_function = "unknown function";
};

}  // namespace core
}  // namespace libs
}  // namespace orvix

#define CORE_LOCATION ::orvix::libs::core::source_location(__LINE__, __FILE__, __PRETTY_FUNCTION__)
