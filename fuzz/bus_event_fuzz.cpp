// A "#event" bus message through the data builder, read as the connector reads
// it and through the JSON value tree alone: both give the same record or none.
// A built record must be valid UTF-8 and JSON, carry the message's texts and
// numbers unchanged, the message's ts, and be ordered by its created_at; the
// same event as a database row must give the same record. The message's "data"
// as the database's contact column, and the input itself as that column, must
// never fail in another way than a refusal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "support/builder.h"
#include "support/check.h"

namespace {

namespace core = orvix::libs::core;
using kelvane_fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size)
{
    kelvane_fuzz::builder_environment& environment = kelvane_fuzz::builder_environment::instance();
    const std::string text = kelvane_fuzz::as_text(_data, _size);
    const auto built_message = kelvane_fuzz::build_event_message(text);

    orvix::data_builder::db_event raw_row;
    raw_row.event_info = text;
    raw_row.event_type = "pws";
    try {
        if (const auto from_raw = environment.m_builder.process_event_from_db(raw_row)) {
            kelvane_fuzz::checked_record(*from_raw, raw_row.ts);
        }
    } catch (const std::exception&) {
    }

    if (!built_message) {
        return 0;
    }
    const orvix::event& built = built_message->m_record;
    const Json::Value& root = built_message->m_message;
    const Json::Value& data = root["data"];
    const auto ts = core::timestamp::try_parse(root["ts"].asString());
    const auto created_at = core::timestamp::try_parse(root["created_at"].asString());
    check(ts && created_at, "record built from a message whose times do not parse");
    check(built.timestamp == *created_at, "record time differs from the message's created_at");
    kelvane_fuzz::check_in_range(*created_at, "created_at");
    const Json::Value record = kelvane_fuzz::checked_record(built, *ts);

    check(root["type"].asString() == "pws" && record["event_type"].asString() == "pws",
          "record built from an event that is not pws");
    kelvane_fuzz::check_same_string(record, "object_uid", root, "obj_uid");
    kelvane_fuzz::check_same_string(record, "object_name", root, "obj_name");
    kelvane_fuzz::check_same_string(record, "mac_address", root, "mac_address");
    kelvane_fuzz::check_same_string(record, "project_uid", root, "project_uid");
    kelvane_fuzz::check_same_string(record, "contact_uid", data, "contact_uid");
    kelvane_fuzz::check_same_string(record, "contact_name", data, "contact_name");
    kelvane_fuzz::check_same_string(record, "contact_mac", data, "contact_mac");
    for (const char* key : {"minimal_distance", "severity_level", "duration"}) {
        check(record[key].isUInt() && data[key].isUInt() && record[key].asUInt() == data[key].asUInt(),
              std::string("record ") + key + " differs from the message's");
    }

    // The same event read from the database.
    orvix::data_builder::db_event row;
    row.object_uid = record["object_uid"].asString();
    row.object_name = record["object_name"].asString();
    row.mac_address = record["mac_address"].asString();
    row.event_info = core::json::to_string(data);
    row.event_type = "pws";
    row.ts = *ts;
    row.created_at = *created_at;
    row.project_uid = record["project_uid"].asString();
    const boost::optional<orvix::event> from_db = environment.m_builder.process_event_from_db(row);
    check(from_db.has_value(), "the same event from the database gives no record");
    check(from_db->value == built.value && from_db->timestamp == built.timestamp,
          "the database record differs: " + from_db->value + " against " + built.value);
    return 0;
}
