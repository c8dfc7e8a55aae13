// A "$pos" bus message through the data builder, read as the connector reads it
// and through the JSON value tree alone: both give the same record or none. A
// built record must be valid UTF-8 and JSON, carry the message's texts and
// numbers unchanged, the project and company of its trackable object (else of
// its sublocation), and a ts that reads back as the message's instant; the same
// position as a database row must give the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "support/builder.h"
#include "support/check.h"

namespace {

namespace core = orvix::libs::core;
using kelvane_fuzz::check;

// The context's project and company of the position, as the builder looks them up.
std::pair<std::string, std::string> owner_of(const orvix::context::context& _context, const std::string& _tk_uid,
                                             const std::string& _sl_uid)
{
    if (const auto object = _context.get_trackable_objects().try_get(_tk_uid)) {
        return {object->get_project_uid(), object->get_company_uid()};
    }
    const auto sublocation = _context.get_sublocations().try_get(_sl_uid);
    check(sublocation && sublocation->get_project_uid() && sublocation->get_company_uid(),
          "record built without a project and a company in the context");
    return {*sublocation->get_project_uid(), *sublocation->get_company_uid()};
}

boost::optional<std::string> optional_text(const Json::Value& _data, const char* _key)
{
    const Json::Value& value = _data[_key];
    return value.isString() ? boost::make_optional(value.asString()) : boost::none;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size)
{
    kelvane_fuzz::builder_environment& environment = kelvane_fuzz::builder_environment::instance();
    const std::string text = kelvane_fuzz::as_text(_data, _size);
    const auto built_message = kelvane_fuzz::build_position_message(text);
    if (!built_message) {
        return 0;
    }
    const orvix::event& built = built_message->m_record;
    const Json::Value& root = built_message->m_message;
    const Json::Value& data = root["data"];
    const auto ts = core::timestamp::try_parse(root["ts"].asString());
    check(ts && *ts == built.timestamp, "record time differs from the message's ts");
    const Json::Value record = kelvane_fuzz::checked_record(built, *ts);

    kelvane_fuzz::check_same_string(record, "tk_uid", root, "tk_uid");
    kelvane_fuzz::check_same_string(record, "mac", data, "mac");
    kelvane_fuzz::check_same_string(record, "area_uid", data, "sl_uid");
    kelvane_fuzz::check_same_string(record, "type", data, "type", true);
    kelvane_fuzz::check_same_string(record, "slvr_mode", data, "slvr_mode", true);
    for (const char* axis : {"x", "y", "z"}) {
        check(record[axis].isInt() && data[axis].isInt() && record[axis].asInt() == data[axis].asInt(),
              std::string("record ") + axis + " differs from the message's");
    }
    const auto owner = owner_of(environment.m_context, record["tk_uid"].asString(), record["area_uid"].asString());
    check(record["project_uid"].asString() == owner.first, "record project_uid is not the context's");
    check(record["company_uid"].asString() == owner.second, "record company_uid is not the context's");

    // The same position read from the database, with the record's project.
    orvix::data_builder::db_pos row;
    row.trackable_uid = record["tk_uid"].asString();
    row.x = record["x"].asInt();
    row.y = record["y"].asInt();
    row.z = record["z"].asInt();
    row.ts = *ts;
    row.area_uid = record["area_uid"].asString();
    row.type = optional_text(data, "type");
    row.mac = record["mac"].asString();
    row.project_uid = owner.first;
    row.slvr_mode = optional_text(data, "slvr_mode");
    if (data["inactive"].isBool()) {
        row.inactive = data["inactive"].asBool();
    }
    if (data["fom"].isUInt()) {
        row.fom = data["fom"].asUInt();
    }
    const boost::optional<orvix::event> from_db = environment.m_builder.process_pos_from_db(row);
    check(from_db.has_value(), "the same position from the database gives no record");
    Json::Value expected = record;
    expected["er"] = Json::Value(Json::nullValue);
    const Json::Value again = kelvane_fuzz::checked_record(*from_db, *ts);
    check(again == expected, "the database record differs: " + from_db->value + " against " + built.value);
    return 0;
}
