// A configuration document through the connector's configuration record.
// A document is either refused (a std::exception) or read in full, and then
// its limits hold and its Kafka properties are the document's strings.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <boost/optional.hpp>

#include "app/config.h"
#include "core/json.h"
#include "support/check.h"

namespace {

namespace core = orvix::libs::core;
using kelvane_fuzz::check;

// The string at the path of two keys, or none.
boost::optional<std::string> text_at(const Json::Value& _root, const char* _section, const char* _key)
{
    // A const look-up gives a null value for a missing member and adds nothing, so an absent
    // section ends at the isObject test. That test must come first, because jsoncpp treats a key
    // look-up in a string or an array as an error.
    const Json::Value& section = _root[_section];
    if (!section.isObject() || !section[_key].isString()) {
        return boost::none;
    }
    return section[_key].asString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size)
{
    const std::string text = kelvane_fuzz::as_text(_data, _size);
    std::istringstream stream(text);
    std::unique_ptr<orvix::config> config;
    try {
        // Only the constructor runs inside the try, so only its std::exception counts as a
        // refusal; an exception of another type leaves the function and ends the run.
        config = std::make_unique<orvix::config>(stream);
    } catch (const std::exception&) {
        kelvane_fuzz::report(kelvane_fuzz::outcome::refused);
        return 0;
    }
    kelvane_fuzz::report(kelvane_fuzz::outcome::taken);

    check(config->system.max_storage_size >= 0, "accepted a negative storage size");
    check(config->system.max_record_delay_ms >= 0, "accepted a negative record delay");
    // The period matters only when monitoring is on: inactive with period 0 passes, active with
    // period 0 fails.
    check(!config->monitoring.active || config->monitoring.period > 0, "accepted active monitoring without a period");
    const core::json::parse_result parsed = core::json::try_parse(text);
    if (parsed.ok && parsed.result.isObject() && parsed.result["kafka_broker"].isObject()) {
        const Json::Value& broker = parsed.result["kafka_broker"];
        // Equal counts make the one-way loop below a full comparison: were one of two document
        // properties lost, the loop alone would still pass.
        check(config->kafka_broker_properties.size() == broker.size(), "Kafka properties lost or added");
        for (const auto& property : config->kafka_broker_properties) {
            const Json::Value& given = broker[property.first];
            check(given.isString() && given.asString() == property.second,
                  "Kafka property " + property.first + " differs from the document's");
        }
        // An absent value and one that is not a string, such as 5, both count as none here.
        check(text_at(parsed.result, "system", "pidfile") == config->system.pidfile,
              "pidfile differs from the document's");
        check(text_at(parsed.result, "db", "password") == config->db.password,
              "database password differs from the document's");
    }
    return 0;
}
