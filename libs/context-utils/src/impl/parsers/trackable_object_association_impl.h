/*
 * Declares the JSON-backed reader of one association, a view that holds two references and copies
 * neither value.
 */
#pragma once

#include <string>

#include <boost/optional.hpp>
#include <json/value.h>

#include "context_utils/parsers/trackable_object_association.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

class trackable_object_association_impl : public trackable_object_association
{
public:
    // _json_value is the message's "plist", _json_notify the whole message.
    trackable_object_association_impl(const Json::Value& _json_value, const Json::Value& _json_notify);

    orvix::libs::context_utils::timestamp get_ts() override;
    std::string get_project_uid() override;
    std::string get_mac_address() override;
    std::string get_trackable_object_uid() override;
    orvix::libs::context_utils::timestamp get_created_at() override;
    // None means the association has no end, which the message spells as a date in the year 9999.
    boost::optional<orvix::libs::core::timestamp> get_removed_at() override;

private:
    // The plist is part of the whole message, so keeping that one document alive and unchanged
    // covers both references.
    const Json::Value& m_json_value;
    const Json::Value& m_json_notify;
};

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
