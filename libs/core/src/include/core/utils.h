#pragma once

#include <boost/optional.hpp>
#include <type_traits>
#include <utility>

#include "core/exception.h"

namespace orvix {
namespace libs {
namespace core {

// The mapped value of a key, or none.
template <typename Map, typename Key>
auto lookup(Map& _map, const Key& _key)
    -> boost::optional<std::remove_reference_t<decltype((_map.find(_key)->second))>&>
{
    auto it = _map.find(_key);
    if (it == _map.end()) {
        return boost::none;
    }
    return it->second;
}

// The optional's value; throws when it is empty.
template <typename T>
T& unwrap(boost::optional<T>& _value, source_location _location)
{
    if (!_value) {
        throw exception("Optional value is empty", _location);
    }
    return *_value;
}

template <typename T>
T unwrap(boost::optional<T>&& _value, source_location _location)
{
    if (!_value) {
        throw exception("Optional value is empty", _location);
    }
    return std::move(*_value);
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
