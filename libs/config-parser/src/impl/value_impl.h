#pragma once

#include <functional>
#include <string>

#include <boost/variant.hpp>
#include <json/value.h>

#include "config_parser/dictionary.h"
#include "config_parser/value.h"

namespace orvix {
namespace libs {
namespace config {

// One value of a JSON document: a copy of a scalar, a view of an object or a
// range over an array; objects and arrays are owned by the document.
class value_impl : public value
{
public:
    using data = boost::variant<Json::Value, std::reference_wrapper<const dictionary>, value::array>;

    explicit value_impl(Json::Value _value);
    explicit value_impl(const dictionary& _dictionary);
    explicit value_impl(value::array _array);

    boost::optional<bool> as_bool() const override;
    boost::optional<int> as_int() const override;
    boost::optional<double> as_double() const override;
    boost::optional<std::string> as_string() const override;
    boost::optional<const dictionary&> as_object() const override;
    boost::optional<array> as_array() const override;

private:
    const Json::Value* scalar() const { return boost::get<Json::Value>(&m_value); }

    data m_value;
};

}  // namespace config
}  // namespace libs
}  // namespace orvix
