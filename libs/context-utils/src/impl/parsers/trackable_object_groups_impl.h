#pragma once

#include <string>

#include <json/value.h>

#include "context_utils/parsers/trackable_object_groups.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

class trackable_object_groups_impl : public trackable_object_groups
{
public:
    class group_impl : public trackable_object_groups::group
    {
    public:
        // _uid is the entry's name in the "plist", _json_value its value.
        group_impl(std::string _uid, const Json::Value& _json_value);
        const std::string& get_uid() override;
        std::string get_trackable_object_uid() override;

    private:
        std::string m_uid;
        const Json::Value& m_json_value;
    };

    // _json_value is the message's "plist", _json_notify the whole message.
    trackable_object_groups_impl(const Json::Value& _json_value, const Json::Value& _json_notify);

    orvix::libs::context_utils::timestamp get_ts() override;
    std::string get_project_uid() override;
    bool for_each_added_group(group_callback _callback) override;
    bool for_each_removed_group(group_callback _callback) override;

private:
    bool for_each_group(const char* _action, const group_callback& _callback);

    const Json::Value& m_json_value;
    const Json::Value& m_json_notify;
};

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
