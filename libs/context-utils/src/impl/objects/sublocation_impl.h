/*
 * Declares a flat view of a sublocation: the JSON copy plus the lazy fields that read it. A
 * getter's return type and its field type go together, so a getter that returns an optional has a
 * field wrapped in optional_value. The update time is the exception to one field per getter, since
 * it draws on three fields and on either of the two JSON copies.
 */
#pragma once

#include <string>

#include <boost/optional.hpp>
#include <json/value.h>

#include "context_utils/lazy_value.h"
#include "context_utils/objects/sublocation.h"
#include "json_value.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace objects {

// A sublocation over its own copy of the object's JSON; made in place and
// never copied or moved.
class sublocation_impl : public sublocation
{
public:
    explicit sublocation_impl(const json_notify& _json_notify);
    explicit sublocation_impl(const json_object& _json_object);

    // These deletions also rule out moves, so a container that relocates its elements, such as a
    // growing std::vector, can't hold this type by value.
    sublocation_impl(const sublocation_impl&) = delete;
    sublocation_impl& operator=(const sublocation_impl&) = delete;

    const std::string& get_uid() const override;
    orvix::libs::context_utils::timestamp get_updated_at() const override;
    // The optional carries a reference, not a string of its own; copy the string to keep it beyond
    // this object.
    boost::optional<const std::string&> get_name() const override;
    boost::optional<const std::string&> get_project_name() const override;
    boost::optional<const std::string&> get_project_uid() const override;
    boost::optional<const std::string&> get_company_uid() const override;
    boost::optional<const std::string&> get_location_uid() const override;
    boost::optional<unsigned int> get_id() const override;
    boost::optional<int> get_offset_x() const override;
    boost::optional<int> get_offset_y() const override;
    boost::optional<int> get_offset_z() const override;

private:
    lazy_value<string_value> m_uid;
    lazy_value<uint_value> m_ts;
    lazy_value<uint_value> m_ms;
    lazy_value<timestamp_value> m_updated_at;
    lazy_value<optional_value<string_value>> m_name;
    lazy_value<optional_value<string_value>> m_project_name;
    lazy_value<optional_value<string_value>> m_project_uid;
    lazy_value<optional_value<string_value>> m_company_uid;
    lazy_value<optional_value<string_value>> m_location_uid;
    lazy_value<optional_value<unumeric_value>> m_id;
    lazy_value<optional_value<numeric_value>> m_offset_x;
    lazy_value<optional_value<numeric_value>> m_offset_y;
    lazy_value<optional_value<numeric_value>> m_offset_z;
    Json::Value m_json_value;
    // Set only by the json_notify constructor, and tested by get_updated_at.
    boost::optional<Json::Value> m_json_notify;
};

}  // namespace objects
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
