#include "core/source_location.h"

#include "core/version.h"

namespace orvix {
namespace libs {
namespace core {

boost::string_view source_location::remove_directory_prefix(boost::string_view _path)
{
    // A path outside the source root (such as the default "unknown file") has
    // no short form: cutting it by length alone would show a meaningless tail.
    const boost::string_view root = constants::source_directory;
    if (_path.size() <= root.size() || _path.substr(0, root.size()) != root || _path[root.size()] != '/') {
        return boost::string_view();
    }
    return _path.substr(root.size());
}

boost::string_view source_location::short_function() const
{
    const auto paren = m_function.find('(');
    if (paren == boost::string_view::npos) {
        return m_function;
    }
    static constexpr boost::string_view name_space = "orvix::";
    // The last "orvix::" that begins at or before the "(": skips a return type
    // that names the namespace and names the function that holds a lambda.
    const auto begin = m_function.rfind(name_space, paren);
    if (begin == boost::string_view::npos) {
        return m_function;
    }
    return m_function.substr(begin, paren - begin);
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
