// A site-server list body through the site-context library, as every kind's
// answer: the five repository managers load it, the trackable object, zone
// and alarm walks read every element with their parsers. A load either fails
// (throws) or stores exactly the listed uids, each object reading back its
// uid and a time of change within 1970..9999; a parser's seconds of a
// well-formed "updated_at" never fall before the text's own seconds (no
// wrap of the 32-bit count).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "context_utils/object_info.h"
#include "core/json.h"
#include "core/timestamp.h"
#include "support/check.h"
#include "support/describe.h"
#include "support/site.h"

namespace {

namespace core = orvix::libs::core;
namespace context_utils = orvix::libs::context_utils;
namespace parsers = context_utils::parsers;
using context_utils::object_infos;
using kelvane_fuzz::check;

// The uids of the list member, when every element has a string uid.
boost::optional<std::set<std::string>> listed_uids(const Json::Value& _body, const context_utils::object_info& _info)
{
    if (!_body.isObject() || !_body[_info.m_rest_json_name].isArray()) {
        return boost::none;
    }
    std::set<std::string> uids;
    for (const Json::Value& element : _body[_info.m_rest_json_name]) {
        if (!element.isObject() || !element["uid"].isString()) {
            return boost::none;
        }
        uids.insert(element["uid"].asString());
    }
    return uids;
}

// Makes the kind's manager from the body; gives whether it was made.
template <typename Make>
bool load(const Json::Value& _body, const context_utils::object_info& _info, Make&& _make)
{
    decltype(_make()) manager;
    try {
        manager = _make();
    } catch (const std::exception&) {
        return false;
    }
    const auto expected = listed_uids(_body, _info);
    check(expected.has_value(), "loaded a " + _info.m_rest_json_name + " list without a string uid in every element");
    std::set<std::string> stored;
    manager->get_objects().for_each([&](const auto& _object) {
        stored.insert(_object.get_uid());
        const std::string description = kelvane_fuzz::describe(_object);
        check(description.find("updated_at=!;") == std::string::npos,
              "a loaded object cannot read its time of change: " + description);
        const auto ms = _object.get_updated_at().get_time_since_epoch().count();
        check(ms >= 0 && ms <= 253402300799999LL, "a loaded time of change lies outside 1970..9999: " + description);
        return true;
    });
    check(stored == *expected, "the stored " + _info.m_rest_json_name + " uids are not the listed ones");
    return true;
}

// "YYYY-MM-DDTHH:MM:SS" with digits in place, at the start of the text.
bool has_plain_seconds(const std::string& _text)
{
    static const char pattern[] = "dddd-dd-ddTdd:dd:dd";
    if (_text.size() < sizeof(pattern) - 1) {
        return false;
    }
    for (std::size_t i = 0; i + 1 < sizeof(pattern); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(_text[i])) != 0;
        if (pattern[i] == 'd' ? !digit : _text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

// The parser's seconds of the element's "updated_at" (when it gives them)
// are at least the text's own whole seconds: the fraction only adds.
void check_parser_seconds(unsigned int _parser_seconds, const Json::Value& _element)
{
    if (!_element.isObject() || !_element["updated_at"].isString()) {
        return;
    }
    const std::string text = _element["updated_at"].asString();
    if (!has_plain_seconds(text)) {
        return;
    }
    const auto whole = core::timestamp::try_parse(text.substr(0, 19));
    if (!whole) {
        return;
    }
    check(static_cast<long long>(_parser_seconds) >= static_cast<long long>(whole->get_ts()),
          "a parser's seconds " + std::to_string(_parser_seconds) + " fall before \"" + text + "\"");
}

// Walks a parser list, pairing each parser with its element.
const Json::Value& element_at(const Json::Value& _body, const context_utils::object_info& _info, unsigned _index)
{
    static const Json::Value null;
    if (!_body.isObject() || !_body[_info.m_rest_json_name].isArray() || _index >= _body[_info.m_rest_json_name].size()) {
        return null;
    }
    return _body[_info.m_rest_json_name][_index];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size)
{
    kelvane_fuzz::site_environment& environment = kelvane_fuzz::site_environment::instance();
    const std::string text = kelvane_fuzz::as_text(_data, _size);
    for (const context_utils::object_info* info :
         {&object_infos::trackable_object, &object_infos::sublocation, &object_infos::zone, &object_infos::node,
          &object_infos::qarn_anchor, &object_infos::alarm}) {
        environment.m_lists.set_body(info->m_rest_endpoint, text);
    }
    const core::json::parse_result parsed = core::json::try_parse(text);
    const Json::Value body = parsed.ok ? parsed.result : Json::Value();

    const auto synchronizer = environment.create_synchronizer();
    const bool trackable_objects =
        load(body, object_infos::trackable_object, [&] { return synchronizer->make_trackable_objects(); });
    const bool sublocations = load(body, object_infos::sublocation, [&] { return synchronizer->make_sublocations(); });
    load(body, object_infos::zone, [&] { return synchronizer->make_zones(); });
    load(body, object_infos::node, [&] { return synchronizer->make_nodes(); });
    load(body, object_infos::qarn_anchor, [&] { return synchronizer->make_qarn_anchors(); });
    // The connector's own load: both of its kinds.
    kelvane_fuzz::report(trackable_objects && sublocations ? kelvane_fuzz::outcome::taken
                                                           : kelvane_fuzz::outcome::refused);

    try {
        unsigned index = 0;
        synchronizer->for_each_trackable_object_on_server([&](parsers::trackable_object& _object) {
            kelvane_fuzz::describe(_object);
            try {
                check_parser_seconds(_object.get_ts(), element_at(body, object_infos::trackable_object, index));
            } catch (const std::exception&) {
            }
            ++index;
            return true;
        });
    } catch (const std::exception&) {
    }
    try {
        unsigned index = 0;
        synchronizer->for_each_zone_on_server([&](parsers::zone& _zone) {
            kelvane_fuzz::describe(_zone);
            try {
                check_parser_seconds(_zone.get_ts(), element_at(body, object_infos::zone, index));
            } catch (const std::exception&) {
            }
            ++index;
            return true;
        });
    } catch (const std::exception&) {
    }
    try {
        synchronizer->for_each_alarm_on_server([](parsers::alarm& _alarm) {
            kelvane_fuzz::describe(_alarm);
            return true;
        });
    } catch (const std::exception&) {
    }
    return 0;
}
