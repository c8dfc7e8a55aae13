// A site-server list body through the site-context library, as every kind's
// answer: the five repository managers load it, the trackable object, zone
// and alarm walks read every element with their parsers. A load fails only
// for a list that is not an array; it stores exactly the uids of the elements
// that can be stored (a uid, a time of change within 1970..9999, a trackable
// object's project and company) and leaves the others out; a parser's seconds
// of a well-formed "updated_at" never fall before the text's own seconds (no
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

// Whether the element can be stored: an object with a string uid, an
// "updated_at" within 1970..9999 and, for a trackable object, the project and
// company that the data builder reads for each of its positions.
bool storable(const Json::Value& _element, const context_utils::object_info& _info)
{
    if (!_element.isObject() || !_element["uid"].isString() || !_element["updated_at"].isString() ||
        !core::timestamp::try_parse(_element["updated_at"].asString())) {
        return false;
    }
    return &_info != &object_infos::trackable_object ||
           (_element["project_uid"].isString() && _element["company_uid"].isString());
}

// The list of the kind in the body, or null.
const Json::Value& list_of(const Json::Value& _body, const context_utils::object_info& _info)
{
    static const Json::Value none;
    return _body.isObject() && _body[_info.m_rest_json_name].isArray() ? _body[_info.m_rest_json_name] : none;
}

// Makes the kind's manager from the body; gives whether it was made with
// every element stored. A list that is not an array fails the load; an
// element that cannot be stored is left out, and every other is stored.
template <typename Make>
bool load(const Json::Value& _body, const context_utils::object_info& _info, Make&& _make)
{
    decltype(_make()) manager;
    try {
        manager = _make();
    } catch (const std::exception&) {
        check(list_of(_body, _info).isNull(), "a " + _info.m_rest_json_name + " list failed to load");
        return false;
    }
    const Json::Value& list = list_of(_body, _info);
    check(list.isArray(), "loaded a " + _info.m_rest_json_name + " list that is not an array");
    std::set<std::string> expected;
    bool every_element = true;
    for (const Json::Value& element : list) {
        if (storable(element, _info)) {
            expected.insert(element["uid"].asString());
        } else {
            every_element = false;
        }
    }
    std::set<std::string> stored;
    manager->get_objects().for_each([&](const auto& _object) {
        stored.insert(_object.get_uid());
        const std::string description = kelvane_fuzz::describe(_object);
        const auto ms = _object.get_updated_at().get_time_since_epoch().count();
        check(ms >= 0 && ms <= 253402300799999LL, "a loaded time of change lies outside 1970..9999: " + description);
        check(&_info != &object_infos::trackable_object ||
                  (description.find("project_uid=!;") == std::string::npos &&
                   description.find("company_uid=!;") == std::string::npos),
              "a loaded trackable object cannot read its project or company: " + description);
        return true;
    });
    check(stored == expected, "the stored " + _info.m_rest_json_name + " uids are not those of the storable elements");
    return every_element;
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

// The element at the index of the kind's list, or null.
const Json::Value& element_at(const Json::Value& _body, const context_utils::object_info& _info, unsigned _index)
{
    static const Json::Value none;
    const Json::Value& list = list_of(_body, _info);
    return _index < list.size() ? list[_index] : none;
}

// Walks the parsed objects of one kind (`_walk` takes the visitor), describing
// each and checking its seconds against the list element at the same place.
template <typename Walk>
void walk_checking_seconds(const Json::Value& _body, const context_utils::object_info& _info, Walk _walk)
{
    try {
        unsigned index = 0;
        _walk([&](auto& _object) {
            kelvane_fuzz::describe(_object);
            try {
                check_parser_seconds(_object.get_ts(), element_at(_body, _info, index));
            } catch (const std::exception&) {
            }
            ++index;
            return true;
        });
    } catch (const std::exception&) {
    }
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
    // The connector's own load: both of its kinds, every element stored.
    kelvane_fuzz::report(trackable_objects && sublocations ? kelvane_fuzz::outcome::taken
                                                           : kelvane_fuzz::outcome::refused);

    walk_checking_seconds(body, object_infos::trackable_object, [&](const auto& _each) {
        return synchronizer->for_each_trackable_object_on_server(_each);
    });
    walk_checking_seconds(body, object_infos::zone,
                          [&](const auto& _each) { return synchronizer->for_each_zone_on_server(_each); });
    try {
        synchronizer->for_each_alarm_on_server([](parsers::alarm& _alarm) {
            kelvane_fuzz::describe(_alarm);
            return true;
        });
    } catch (const std::exception&) {
    }
    return 0;
}
