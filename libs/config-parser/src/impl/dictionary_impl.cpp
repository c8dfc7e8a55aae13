/*
 * Stores one object's values in an ordered map and hands out references to them, so a look-up
 * copies no value.
 */
#include "dictionary_impl.h"

#include <utility>

namespace orvix {
namespace libs {
namespace config {

boost::optional<const value&> dictionary_impl::get_value(const std::string& _key) const
{
    const auto it = m_data.find(_key);
    if (it == m_data.end()) {
        return boost::none;
    }
    // Refers into a map node, which stays in place while other keys are added.
    return static_cast<const value&>(it->second);
}

std::vector<std::string> dictionary_impl::get_keys() const
{
    std::vector<std::string> keys;
    keys.reserve(m_data.size());
    for (const auto& entry : m_data) {
        keys.push_back(entry.first);
    }
    return keys;
}

void dictionary_impl::add_value(const std::string& _key, value_impl _value)
{
    m_data.emplace(_key, std::move(_value));
}

}  // namespace config
}  // namespace libs
}  // namespace orvix
