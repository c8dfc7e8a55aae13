#pragma once

#include <map>
#include <string>
#include <vector>

#include "config_parser/dictionary.h"
#include "value_impl.h"

namespace orvix {
namespace libs {
namespace config {

// One object of a JSON document, its keys in ascending byte order.
class dictionary_impl : public dictionary
{
public:
    boost::optional<const value&> get_value(const std::string& _key) const override;
    std::vector<std::string> get_keys() const override;

    // The value stored first under a key stays.
    void add_value(const std::string& _key, value_impl _value);

private:
    std::map<std::string, value_impl> m_data;
};

}  // namespace config
}  // namespace libs
}  // namespace orvix
