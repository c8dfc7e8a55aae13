#include "support/builder.h"

#include "context_utils/object_info.h"
#include "core/json.h"
#include "support/check.h"
#include "support/record_time.h"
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
    , m_reading_builder(m_context, quiet_logger())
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

boost::optional<built_message> build_from_bus(const std::string& _text, const bus_reading& _build)
{
    using reading = orvix::data_builder_impl::reading;
    // A root that is neither an object nor null throws JSON's logic error,
    // which the bus handler's loop logs: a refusal as well.
    const auto attempt = [&](reading _reading, bool& _threw) -> boost::optional<orvix::event> {
        _threw = false;
        try {
            return _build(_text, _reading);
        } catch (const std::exception&) {
            _threw = true;
            return boost::none;
        }
    };
    bool threw = false;
    bool tree_threw = false;
    boost::optional<orvix::event> built = attempt(reading::plain_first, threw);
    const boost::optional<orvix::event> from_tree = attempt(reading::tree_only, tree_threw);
    check(threw == tree_threw, "one reading of the message throws, the other does not");
    check(built.has_value() == from_tree.has_value(), "one reading of the message gives a record, the other none");
    if (built) {
        check(built->value == from_tree->value && built->timestamp == from_tree->timestamp,
              "the readings give different records: " + built->value + " against " + from_tree->value);
    }
    report(built ? outcome::taken : outcome::refused);
    if (!built) {
        return boost::none;
    }

    core::json::parse_result parsed = core::json::try_parse(_text);
    check(parsed.ok && parsed.result.isObject() && parsed.result["data"].isObject(),
          "record built from a message without a data object");
    return built_message{std::move(*built), std::move(parsed.result)};
}

void check_two_steps(const bus_build& _one_step, const bus_build& _two_steps)
{
    const auto attempt = [](const bus_build& _build, bool& _threw) -> boost::optional<orvix::event> {
        _threw = false;
        try {
            return _build();
        } catch (const std::exception&) {
            _threw = true;
            return boost::none;
        }
    };
    bool threw = false;
    bool two_steps_threw = false;
    const auto built = attempt(_one_step, threw);
    const auto in_two_steps = attempt(_two_steps, two_steps_threw);
    check(threw == two_steps_threw, "one step throws, two steps do not, or the other way round");
    check(built.has_value() == in_two_steps.has_value(), "one step gives a record, two steps none, or the other way");
    if (built) {
        check(built->value == in_two_steps->value && built->timestamp == in_two_steps->timestamp,
              "two steps give another record: " + in_two_steps->value + " against " + built->value);
    }
}

void check_in_range(core::timestamp _ts, const std::string& _what)
{
    const auto ms = _ts.get_time_since_epoch().count();
    check(ms >= 0 && ms <= 253402300799999LL, _what + " lies outside 1970..9999: " + std::to_string(ms) + " ms");
}

Json::Value checked_record(const orvix::event& _event, core::timestamp _ts)
{
    check(is_valid_utf8(_event.value), "record is not valid UTF-8: " + _event.value);
    const core::json::parse_result parsed = core::json::try_parse(_event.value);
    check(parsed.ok && parsed.result.isObject(), "record is not a JSON object: " + _event.value);
    const Json::Value& ts = parsed.result["ts"];
    check(ts.isString(), "record ts is not a string: " + _event.value);
    check_record_time(ts.asString(), _ts, "record ts");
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
