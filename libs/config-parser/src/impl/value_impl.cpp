/*
 * Keeps one of three alternatives in a variant, and each accessor first tests which one is held.
 * Scalars must also pass JsonCpp's own kind test before they are read.
 */
#include "value_impl.h"

#include <utility>

namespace orvix {
namespace libs {
namespace config {

value_impl::value_impl(Json::Value _value)
    : m_value(std::move(_value))
{
}

// Only the address is kept, so the dictionary must outlive this value and must not move.
value_impl::value_impl(const dictionary& _dictionary)
    : m_value(std::cref(_dictionary))
{
}

value_impl::value_impl(value::array _array)
    : m_value(std::move(_array))
{
}

boost::optional<bool> value_impl::as_bool() const
{
    const Json::Value* json = scalar();
    if (json && json->isBool()) {
        return json->asBool();
    }
    return boost::none;
}

boost::optional<int> value_impl::as_int() const
{
    const Json::Value* json = scalar();
    // True for a real without a fraction as well: 5.0 reads as 5, while 2.5 gives none.
    if (json && json->isIntegral()) {
        return json->asInt();  // throws Json::LogicError outside the range of int
    }
    return boost::none;
}

boost::optional<double> value_impl::as_double() const
{
    const Json::Value* json = scalar();
    // JsonCpp counts whole numbers as doubles too, so 1 reads as 1.0.
    if (json && json->isDouble()) {
        return json->asDouble();
    }
    return boost::none;
}

boost::optional<std::string> value_impl::as_string() const
{
    const Json::Value* json = scalar();
    if (json && json->isString()) {
        return json->asString();
    }
    return boost::none;
}

boost::optional<const dictionary&> value_impl::as_object() const
{
    if (const auto* object = boost::get<std::reference_wrapper<const dictionary>>(&m_value)) {
        return object->get();
    }
    return boost::none;
}

boost::optional<value::array> value_impl::as_array() const
{
    if (const auto* elements = boost::get<value::array>(&m_value)) {
        return *elements;
    }
    return boost::none;
}

}  // namespace config
}  // namespace libs
}  // namespace orvix
