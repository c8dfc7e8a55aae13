#pragma once

#include <cstddef>
#include <string>

#include <boost/range/adaptor/transformed.hpp>
#include <boost/range/any_range.hpp>
#include <json/value.h>

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

// The elements of a JSON array in array order, each converted to text by the
// JSON library's asString when it is read; the range refers to the array.
using string_range =
    boost::any_range<std::string, boost::bidirectional_traversal_tag, const std::string, std::ptrdiff_t>;

struct json_element_as_string
{
    using result_type = std::string;
    std::string operator()(const Json::Value& _element) const { return _element.asString(); }
};

inline string_range make_string_range(const Json::Value& _array)
{
    return string_range(_array | boost::adaptors::transformed(json_element_as_string()));
}

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
