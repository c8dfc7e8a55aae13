#include "core/source_location.h"

#include <array>
#include <cstddef>
#include <cstdint>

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
    // Every debug record names its function: the name is worked out once per
    // function and thread. The function text is a static literal (see the
    // header), so its address and length name it for the whole run.
    struct known_function
    {
        const char* text = nullptr;
        std::size_t size = 0;
        boost::string_view short_name;
    };
    static thread_local std::array<known_function, 64> known;
    known_function& slot = known[(reinterpret_cast<std::uintptr_t>(m_function.data()) >> 3) % known.size()];
    if (slot.text != m_function.data() || slot.size != m_function.size()) {
        slot = known_function{m_function.data(), m_function.size(), find_short_function(m_function)};
    }
    return slot.short_name;
}

boost::string_view source_location::find_short_function(boost::string_view _function)
{
    const auto paren = _function.find('(');
    if (paren == boost::string_view::npos) {
        return _function;
    }
    static constexpr boost::string_view name_space = "orvix::";
    // The last "orvix::" that begins at or before the "(": skips a return type
    // that names the namespace and names the function that holds a lambda.
    const auto begin = _function.rfind(name_space, paren);
    if (begin == boost::string_view::npos) {
        return _function;
    }
    return _function.substr(begin, paren - begin);
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
