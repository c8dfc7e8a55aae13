/*
 * Builds records from bus messages over one small fixed site and aborts the process when two ways
 * of building the same message disagree. The position and event entry points choose the builder's
 * member functions. The shared path then compares one step with draft and finish, compares the
 * plain reading with the value tree, and returns the record with its parsed message. The remaining
 * checks hold such a record against its instant and its message. The environment is shared by all
 * calls, and its single draft is reused from message to message.
 */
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
    // Created on the first call and never deleted, so no destructor runs for it at exit and
    // references to it stay valid until the process ends.
    static builder_environment* const environment = new builder_environment();
    return *environment;
}

// Both builders receive m_context while it is still empty, and the body fills it afterwards. The
// header declares m_context before them, so it is already constructed here; that order must stay.
builder_environment::builder_environment()
    : m_builder(m_context, quiet_logger())
    , m_reading_builder(m_context, quiet_logger())
{
    site_environment& site = site_environment::instance();
    const std::string updated = R"("updated_at":"2024-05-01T12:00:00.000Z")";
    // The second uid is written with escapes because a raw literal would keep \xC3 as four
    // characters. The bytes C3 A9 and E2 82 AC make it "tk2-é€", which gives multi-byte uids of
    // two and three bytes.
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
    // The loads come after both set_body calls because they are to read those bodies.
    auto trackable_objects = m_synchronizer->make_trackable_objects();
    auto sublocations = m_synchronizer->make_sublocations();
    m_context.set_trackable_objects(std::move(trackable_objects));
    m_context.set_sublocations(std::move(sublocations));
}

namespace {

// A build, and whether it threw (a refusal as well: a root that is neither an
// object nor null throws JSON's logic error, which the bus handler's loop logs).
boost::optional<orvix::event> attempt(const bus_build& _build, bool& _threw)
{
    _threw = false;
    try {
        return _build();
    } catch (const std::exception&) {
        // The flag keeps a throw apart from a plain none, since both return an empty optional.
        // Anything not derived from std::exception passes through.
        _threw = true;
        return boost::none;
    }
}

// Both ways must throw, or both give none, or both the same record; gives the
// first way's record.
boost::optional<orvix::event> same_outcome(const bus_build& _first, const std::string& _first_name,
                                           const bus_build& _second, const std::string& _second_name)
{
    bool first_threw = false;
    bool second_threw = false;
    boost::optional<orvix::event> first = attempt(_first, first_threw);
    const boost::optional<orvix::event> second = attempt(_second, second_threw);
    const std::string ways = _first_name + " and " + _second_name;
    // The checks run from coarse to fine: throw, presence, content. Since check aborts on failure,
    // the second record is known to exist when the first does, and the comparison below may read
    // both.
    check(first_threw == second_threw, ways + ": one throws, the other does not");
    check(first.has_value() == second.has_value(), ways + ": one gives a record, the other none");
    if (first) {
        check(first->value == second->value && first->timestamp == second->timestamp,
              ways + " give different records: " + first->value + " against " + second->value);
    }
    return first;
}

}  // namespace

boost::optional<built_message> build_from_bus(const std::string& _text, const bus_reading& _build)
{
    using reading = orvix::data_builder_impl::reading;
    boost::optional<orvix::event> built = same_outcome(
        [&] { return _build(_text, reading::plain_first); }, "the plain reading",
        [&] { return _build(_text, reading::tree_only); }, "the value tree");
    // Reported before the message is parsed again, so the outcome depends only on whether a record
    // was built. A throw in both readings counts as refused too.
    report(built ? outcome::taken : outcome::refused);
    if (!built) {
        return boost::none;
    }

    // The record does not carry its message, so the text is parsed once more. The check
    // establishes what built_message promises: an object whose "data" is an object.
    core::json::parse_result parsed = core::json::try_parse(_text);
    check(parsed.ok && parsed.result.isObject() && parsed.result["data"].isObject(),
          "record built from a message without a data object");
    return built_message{std::move(*built), std::move(parsed.result)};
}

void check_two_steps(const bus_build& _one_step, const bus_build& _two_steps)
{
    same_outcome(_one_step, "one step", _two_steps, "two steps");
}

namespace {

// The builder's steps for one kind of bus message.
struct bus_steps
{
    // The connector's one step.
    boost::optional<orvix::event> (orvix::data_builder_impl::*m_build)(boost::string_view) const;
    // The one step, read the way asked.
    boost::optional<orvix::event> (orvix::data_builder_impl::*m_read)(boost::string_view,
                                                                        orvix::data_builder_impl::reading) const;
    // The bus thread's draft and the main loop's finish.
    bool (orvix::data_builder_impl::*m_draft)(boost::string_view, orvix::record_draft&) const;
    boost::optional<orvix::event> (orvix::data_builder_impl::*m_finish)(orvix::record_draft&) const;
};

boost::optional<built_message> build_bus_message(const std::string& _text, const bus_steps& _steps)
{
    builder_environment& environment = builder_environment::instance();
    const orvix::data_builder_impl& builder = environment.m_builder;
    check_two_steps([&] { return (builder.*_steps.m_build)(_text); },
                    [&]() -> boost::optional<orvix::event> {
                        // The draft still holds whatever the previous message left in it. If a
                        // stale value reached the record, it would differ from the one-step
                        // record, which uses no shared draft. A false return means there is
                        // nothing to finish and counts as none.
                        if (!(environment.m_reading_builder.*_steps.m_draft)(_text, environment.m_draft)) {
                            return boost::none;
                        }
                        return (builder.*_steps.m_finish)(environment.m_draft);
                    });
    return build_from_bus(_text, [&](boost::string_view _message, orvix::data_builder_impl::reading _how) {
        return (builder.*_steps.m_read)(_message, _how);
    });
}

}  // namespace

// The same name stands three times because each member pointer's type selects its own overload:
// text alone, text with a reading, text with a draft. Only the finishing step has a name of its
// own.
boost::optional<built_message> build_position_message(const std::string& _text)
{
    using builder = orvix::data_builder_impl;
    return build_bus_message(_text, bus_steps{&builder::process_pos_from_zmq, &builder::process_pos_from_zmq,
                                              &builder::process_pos_from_zmq, &builder::finish_pos_from_zmq});
}

boost::optional<built_message> build_event_message(const std::string& _text)
{
    using builder = orvix::data_builder_impl;
    return build_bus_message(_text, bus_steps{&builder::process_event_from_zmq, &builder::process_event_from_zmq,
                                              &builder::process_event_from_zmq, &builder::finish_event_from_zmq});
}

void check_in_range(core::timestamp _ts, const std::string& _what)
{
    const auto ms = _ts.get_time_since_epoch().count();
    // Both ends are included: 0 and 253402300799999 pass, while -1 and 253402300800000, the first
    // millisecond of year 10000, fail.
    check(ms >= 0 && ms <= 253402300799999LL, _what + " lies outside 1970..9999: " + std::to_string(ms) + " ms");
}

Json::Value checked_record(const orvix::event& _event, core::timestamp _ts)
{
    check(is_valid_utf8(_event.value), "record is not valid UTF-8: " + _event.value);
    const core::json::parse_result parsed = core::json::try_parse(_event.value);
    check(parsed.ok && parsed.result.isObject(), "record is not a JSON object: " + _event.value);
    // On a const value a missing key reads as null, so a record without "ts" fails the string
    // check below.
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
        // A record member that is absent also reads as null and passes. With _optional set, a
        // message value of 5 requires null in the record, and "5" would fail; without _optional, a
        // message lacking the string fails in any case.
        check(_optional && written.isNull(), std::string("record ") + _record_key + " without a string in the message");
    }
}

}  // namespace kelvane_fuzz
