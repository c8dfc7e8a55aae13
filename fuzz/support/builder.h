#pragma once

#include <functional>
#include <string>

#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>
#include <json/value.h>

#include "context/writable_context.h"
#include "context_utils/context_synchronizer.h"
#include "core/timestamp.h"
#include "records/data_builder_impl.h"
#include "records/event.h"

namespace kelvane_fuzz {

// The data builder over a small site context loaded through the real
// synchronizer: trackable objects "tk1" (project "p-tk1", company "c-tk1")
// and "tk2" (UTF-8 uids), sublocations "sl1" ("p-sl1", "c-sl1") and
// "sl-no-company" (project "p-sl2" only). The seeds use these uids.
struct builder_environment
{
    static builder_environment& instance();

    orvix::libs::context_utils::context_synchronizer::ptr m_synchronizer;
    orvix::context::writable_context m_context;
    orvix::data_builder_impl m_builder;
    // Reads bus messages into drafts, as on the connector's bus thread, into
    // the one draft that serves every message there.
    orvix::data_builder_impl m_reading_builder;
    orvix::record_draft m_draft;

private:
    builder_environment();
};

// A record built from a bus message, with the message as the value tree
// reads it: an object whose "data" is an object.
struct built_message
{
    orvix::event m_record;
    Json::Value m_message;
};

// One of the builder's readings of a bus message.
using bus_reading =
    std::function<boost::optional<orvix::event>(boost::string_view, orvix::data_builder_impl::reading)>;

// Builds the message as the connector does (the plain reader first) and
// through the value tree alone: both must refuse it (a throw counts as a
// refusal, the same way) or give the same record. Reports the outcome; gives
// the record and the parsed message.
boost::optional<built_message> build_from_bus(const std::string& _text, const bus_reading& _build);

// One way of building a bus message.
using bus_build = std::function<boost::optional<orvix::event>()>;

// The connector's two steps (the message read into a draft by a builder of its
// own, the draft finished by the main builder) must give what the one step
// gives: the same record, none, or a throw.
void check_two_steps(const bus_build& _one_step, const bus_build& _two_steps);

// What a bus target does first with its input, as a position or as an event:
// the two steps checked against the one (check_two_steps), then the message
// built both ways, reported and read back (build_from_bus), by the builders of
// the environment.
boost::optional<built_message> build_position_message(const std::string& _text);
boost::optional<built_message> build_event_message(const std::string& _text);

// The checks every built record passes: valid UTF-8, a JSON object, and a
// "ts" member in the form 2024-05-01T12:34:56.789Z that reads back as the
// given instant. Gives the parsed record.
Json::Value checked_record(const orvix::event& _event, orvix::libs::core::timestamp _ts);

// The instant must lie within 1970-01-01T00:00:00.000Z .. 9999-12-31T23:59:59.999Z.
void check_in_range(orvix::libs::core::timestamp _ts, const std::string& _what);

// The record's member must be the message's string, or null when the message
// has no string there (absent, null, another type) and _optional is set.
void check_same_string(const Json::Value& _record, const char* _record_key, const Json::Value& _message,
                       const char* _message_key, bool _optional = false);

}  // namespace kelvane_fuzz
