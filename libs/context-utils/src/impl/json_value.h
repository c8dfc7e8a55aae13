#pragma once

#include <utility>

#include <json/value.h>

namespace orvix {
namespace libs {
namespace context_utils {

// A JSON document tagged with where it came from, so that an object view can
// offer one constructor per origin.
template <typename _tag>
class json_template
{
public:
    explicit json_template(Json::Value _value)
        : m_value(std::move(_value))
    {
    }

    const Json::Value& get_json() const& { return m_value; }
    Json::Value get_json() && { return std::move(m_value); }

private:
    Json::Value m_value;
};

struct _json_notify_tag
{
};
struct _json_object_tag
{
};
struct _json_answer_tag
{
};

// One whole "notify" message as parsed from the bus; the object is its "plist".
using json_notify = json_template<_json_notify_tag>;
// One element of the list in a site-server answer: the object itself.
using json_object = json_template<_json_object_tag>;
// One whole site-server answer body.
using json_answer = json_template<_json_answer_tag>;

}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
