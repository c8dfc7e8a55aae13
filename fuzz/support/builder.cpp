#include "support/builder.h"

#include <cctype>

#include "context_utils/object_info.h"
#include "core/json.h"
#include "support/check.h"
#include "support/site.h"

namespace kelvane_fuzz {

namespace core = orvix::libs::core;
namespace context_utils = orvix::libs::context_utils;

builder_environment& builder_environment::instance()
{
    static builder_environment* const environment = new builder_environment();
    return *environment;
}

builder_environment::builder_environment()
    : m_builder(m_context, quiet_logger())
{
    site_environment& site = site_environment::instance();
    const std::string updated = R"("updated_at":"2024-05-01T12:00:00.000Z")";
    site.m_lists.set_body(context_utils::object_infos::trackable_object.m_rest_endpoint,
                          list_body(context_utils::object_infos::trackable_object,
                                    R"({"uid":"tk1",)" + updated + R"(,"project_uid":"p-tk1","company_uid":"c-tk1"},)"
                                    "{\"uid\":\"tk2-\xC3\xA9\xE2\x82\xAC\"," + updated +
                                        R"(,"project_uid":"p-tk2","company_uid":"c-tk2"})"));
    site.m_lists.set_body(context_utils::object_infos::sublocation.m_rest_endpoint,
                          list_body(context_utils::object_infos::sublocation,
                                    R"({"uid":"sl1",)" + updated + R"(,"project_uid":"p-sl1","company_uid":"c-sl1"},)"
                                    R"({"uid":"sl-no-company",)" + updated + R"(,"project_uid":"p-sl2"})"));
    // The same steps as the connector's context updater.
    m_synchronizer = site.create_synchronizer();
    auto trackable_objects = m_synchronizer->make_trackable_objects();
    auto sublocations = m_synchronizer->make_sublocations();
    m_context.set_trackable_objects(std::move(trackable_objects));
    m_context.set_sublocations(std::move(sublocations));
}

void check_in_range(core::timestamp _ts, const std::string& _what)
{
    const auto ms = _ts.get_time_since_epoch().count();
    check(ms >= 0 && ms <= 253402300799999LL, _what + " lies outside 1970..9999: " + std::to_string(ms) + " ms");
}

namespace {

// YYYY-MM-DDTHH:MM:SS.mmmZ, digits where digits belong.
bool is_record_time(const std::string& _text)
{
    static const char pattern[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (_text.size() != sizeof(pattern) - 1) {
        return false;
    }
    for (std::size_t i = 0; i < _text.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(_text[i])) != 0;
        if (pattern[i] == 'd' ? !digit : _text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

Json::Value checked_record(const orvix::event& _event, core::timestamp _ts)
{
    check(is_valid_utf8(_event.value), "record is not valid UTF-8: " + _event.value);
    const core::json::parse_result parsed = core::json::try_parse(_event.value);
    check(parsed.ok && parsed.result.isObject(), "record is not a JSON object: " + _event.value);
    const Json::Value& ts = parsed.result["ts"];
    check(ts.isString() && is_record_time(ts.asString()), "record ts is malformed: " + _event.value);
    const auto read_back = core::timestamp::try_parse(ts.asString());
    check(read_back && *read_back == _ts, "record ts does not read back as " + _ts.serialize() + ": " + _event.value);
    check_in_range(_ts, "record ts");
    return parsed.result;
}

void check_same_string(const Json::Value& _record, const char* _record_key, const Json::Value& _message,
                       const char* _message_key, bool _optional)
{
    const Json::Value& given = _message[_message_key];
    const Json::Value& written = _record[_record_key];
    if (given.isString()) {
        check(written.isString() && written.asString() == given.asString(),
              std::string("record ") + _record_key + " differs from the message's " + _message_key);
    } else {
        check(_optional && written.isNull(), std::string("record ") + _record_key + " without a string in the message");
    }
}

}  // namespace kelvane_fuzz
