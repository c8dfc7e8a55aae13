#pragma once

#include <initializer_list>
#include <istream>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "config_parser/dictionary.h"
#include "config_parser/result.h"
#include "config_parser/value.h"

namespace orvix {
namespace libs {
namespace config {

enum class type : int
{
    json = 0,
};

// A configuration document, read once from a stream and never changed. Every
// reference and range obtained from it is valid as long as the document lives.
class config
{
public:
    virtual ~config() = default;

    virtual object get_root() const = 0;

    // Reads the whole stream. For type::json a text that is not JSON throws
    // std::runtime_error "Cannot parse json: " with the reader's error text.
    template <type Type>
    static std::unique_ptr<config> create(std::istream& _stream);

    // The root's value under the key read as T.
    template <typename T>
    boost::optional<T> get(const std::string& _key) const
    {
        return get_root().template get<T>(_key);
    }

    // The value at the end of a path of keys through nested objects (T is
    // bool, int or std::string), or a failure text naming what is missing.
    template <typename T>
    result<T> get_by_path(const std::initializer_list<std::string>& _path) const;
};

template <>
std::unique_ptr<config> config::create<type::json>(std::istream& _stream);

namespace detail {

inline std::string join_path(std::initializer_list<std::string>::const_iterator _begin,
                             std::initializer_list<std::string>::const_iterator _end)
{
    std::string text;
    for (auto it = _begin; it != _end; ++it) {
        if (it != _begin) {
            text += '.';
        }
        text += *it;
    }
    return text;
}

}  // namespace detail

template <typename T>
result<T> config::get_by_path(const std::initializer_list<std::string>& _path) const
{
    const auto field_missing = [&_path] {
        return error_reason{"Can not find field <" + get_type_name<T>() + ">: " +
                            detail::join_path(_path.begin(), _path.end())};
    };
    if (_path.size() == 0) {
        return field_missing();
    }

    boost::optional<T> found;
    if (_path.size() == 1) {
        found = get<T>(*_path.begin());
    } else {
        const std::string suffix = ", path: " + detail::join_path(_path.begin(), _path.end());
        const auto last = _path.end() - 1;
        auto current = get<const dictionary&>(*_path.begin());
        for (auto it = _path.begin();;) {
            if (!current) {
                return error_reason{"Can not find object <object>: " + detail::join_path(_path.begin(), it + 1) +
                                    suffix};
            }
            if (++it == last) {
                break;
            }
            current = current->template get<const dictionary&>(*it);
        }
        found = current->template get<T>(*last);
    }

    if (!found) {
        return field_missing();
    }
    return *found;
}

}  // namespace config
}  // namespace libs
}  // namespace orvix
