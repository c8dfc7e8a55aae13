#pragma once

#include <cstdint>
#include <string>

namespace orvix {
namespace libs {
namespace context_utils {

// The kinds of site objects the site context knows.
enum class object_type : std::int32_t
{
    zone = 0,
    trackable_object = 1,
    qarn_anchor = 2,
    sublocation = 3,
    alarm = 4,
    node = 5,
    _count = 6
};

// How one kind is named on the site server and in "notify" messages.
struct object_info
{
    object_type m_type;
    // The REST path of the kind's list, appended to the site server's address.
    std::string m_rest_endpoint;
    // The member of the server's answer that holds the list.
    std::string m_rest_json_name;
    // The value of "object" in a "notify" message about this kind (upper
    // case); empty for kinds without "notify" messages.
    std::string m_notify_json_name;
};

// The one table of the six kinds; every string of the site context's
// requests and "notify" dispatch comes from here.
struct object_infos
{
    static const object_info zone;
    static const object_info trackable_object;
    static const object_info qarn_anchor;
    static const object_info sublocation;
    static const object_info alarm;
    static const object_info node;
};

}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
