#pragma once

#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "config_parser/value.h"

namespace orvix {
namespace libs {
namespace config {

// A read-only view of one object of a configuration document.
class dictionary
{
public:
    virtual ~dictionary() = default;

    // The value stored under the key (a null value included), or none.
    virtual boost::optional<const value&> get_value(const std::string& _key) const = 0;

    // Every key, in ascending byte order.
    virtual std::vector<std::string> get_keys() const = 0;

    // The value under the key read as T (bool, int, std::string or
    // const dictionary&); none when the key is missing or of another kind.
    template <typename T>
    boost::optional<T> get(const std::string& _key) const
    {
        const auto found = get_value(_key);
        return found ? found->template get<T>() : boost::none;
    }
};

}  // namespace config
}  // namespace libs
}  // namespace orvix
