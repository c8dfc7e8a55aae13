#pragma once

#include <cstddef>
#include <string>

#include <boost/optional.hpp>
#include <boost/range/any_range.hpp>
#include <boost/type_index.hpp>

namespace orvix {
namespace libs {
namespace config {

class dictionary;

// A read-only view of one value of a configuration document, asked for one
// kind at a time: an accessor gives none when the value is of another kind.
// Nothing is converted between kinds.
class value
{
public:
    using array = boost::any_range<value, boost::bidirectional_traversal_tag, value&, std::ptrdiff_t>;

    virtual ~value() = default;

    virtual boost::optional<bool> as_bool() const = 0;
    // Throws Json::LogicError for a whole number outside the range of int.
    virtual boost::optional<int> as_int() const = 0;
    virtual boost::optional<double> as_double() const = 0;
    virtual boost::optional<std::string> as_string() const = 0;
    virtual boost::optional<const dictionary&> as_object() const = 0;
    virtual boost::optional<array> as_array() const = 0;

    // as_bool, as_int, as_string or as_object, chosen by the type.
    template <typename T>
    boost::optional<T> get() const;
};

template <>
inline boost::optional<bool> value::get<bool>() const
{
    return as_bool();
}

template <>
inline boost::optional<int> value::get<int>() const
{
    return as_int();
}

template <>
inline boost::optional<std::string> value::get<std::string>() const
{
    return as_string();
}

template <>
inline boost::optional<const dictionary&> value::get<const dictionary&>() const
{
    return as_object();
}

using object = const dictionary&;

// The name of a value type as written in failure texts.
template <typename T>
std::string get_type_name()
{
    return boost::typeindex::type_id<T>().pretty_name();
}

template <>
inline std::string get_type_name<std::string>()
{
    return "string";
}

}  // namespace config
}  // namespace libs
}  // namespace orvix
