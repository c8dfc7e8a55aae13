// A "notify" bus message through the site-context library: into the five
// repository managers made from a small site, and to a parser callback of
// every kind. A message that is refused (throws) changes no stored object; an
// accepted one changes only the object it names, whose uid, time of change,
// project and company are those of its "plist" and stay readable (a trackable
// object's project and company are required, a sublocation's optional).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "context_utils/object_info.h"
#include "core/json.h"
#include "support/check.h"
#include "support/describe.h"
#include "support/site.h"

namespace {

namespace core = orvix::libs::core;
namespace context_utils = orvix::libs::context_utils;
namespace objects = context_utils::objects;
namespace parsers = context_utils::parsers;
using context_utils::object_infos;
using kelvane_fuzz::check;

// The site every input starts from, one object of each kind. The seeds name
// these uids.
void set_site_lists(kelvane_fuzz::site_lists& _lists)
{
    // Spliced into each object after its uid. It has no comma at its end, so the text that follows
    // it must begin with one.
    const std::string updated = R"("updated_at":"2024-05-01T12:00:00.000Z")";
    // The objects refer to one another: tk1's position and anchor a1 name sl1, and zone z1 lists
    // tk1 among its exceptions. A message about one of them can therefore show whether it wrongly
    // touches another.
    _lists.set_body(object_infos::trackable_object.m_rest_endpoint,
                    kelvane_fuzz::list_body(
                        object_infos::trackable_object,
                        R"({"uid":"tk1",)" + updated + R"(,"name":"forklift","project_uid":"p1","company_uid":"c1",)"
                        R"("node":{"responsive":true,"mac_address":"aa:01"},"position":{"x":1,"y":2,"z":3,"sl_id":"sl1"},)"
                        R"("groups":["g2","g1"],"default_height":150,"type":"vehicle","category":"c",)"
                        R"("tag_config":{"stationary":false,"t2t_no_alarm":[{"mac":"aa:02"}],"t2t_cfg":{"role":"r","distance":5}}})"));
    _lists.set_body(object_infos::sublocation.m_rest_endpoint,
                    kelvane_fuzz::list_body(object_infos::sublocation,
                                            R"({"uid":"sl1",)" + updated +
                                                R"(,"name":"hall","project_uid":"p1","company_uid":"c1","id":4,"offset_x":-5})"));
    _lists.set_body(object_infos::zone.m_rest_endpoint,
                    kelvane_fuzz::list_body(
                        object_infos::zone,
                        R"({"uid":"z1",)" + updated + R"(,"project_uid":"p1","name":"dock","active":true,"shape":"polygon",)"
                        R"("zone_type_name":"danger","zone_alarm_level":2,"zone_type_id":1,"default_allowed":false,"priority":3,)"
                        R"("zone_geometry":{"positions":[{"x":0,"y":0},{"x":5,"y":0},{"x":5,"y":5}]},"zone_exceptions":["tk1"]})"));
    _lists.set_body(object_infos::node.m_rest_endpoint,
                    kelvane_fuzz::list_body(object_infos::node,
                                            R"({"uid":"n1",)" + updated + R"(,"mac_address":"aa:03","status":{"ext_pow":true}})"));
    _lists.set_body(object_infos::qarn_anchor.m_rest_endpoint,
                    kelvane_fuzz::list_body(object_infos::qarn_anchor,
                                            R"({"uid":"a1",)" + updated +
                                                R"(,"name":"anchor","sublocation_uid":"sl1","project_uid":"p1","company_uid":"c1"})"));
}

// kind's notify name -> (uid -> description) of every stored object.
using site_state = std::map<std::string, std::map<std::string, std::string>>;

// The managers of one input, kept together so that state_of can read the same ones before and
// after the message. It dereferences each pointer, so all five must be set before the first call.
struct managers
{
    context_utils::context_synchronizer::trackable_objects_ptr m_trackable_objects;
    context_utils::context_synchronizer::sublocations_ptr m_sublocations;
    context_utils::context_synchronizer::zones_ptr m_zones;
    context_utils::context_synchronizer::nodes_ptr m_nodes;
    context_utils::context_synchronizer::qarn_anchors_ptr m_qarn_anchors;
};

// Serves all the managers, whose pointer types differ, as long as their objects can be walked with
// for_each and have a describe overload.
template <typename Manager>
void add_state(site_state& _state, const context_utils::object_info& _info, const Manager& _manager)
{
    // The look-up creates the kind's entry even when the manager holds no object. check_accepted
    // needs this: it calls at() for each kind and takes a missing entry to mean an unknown kind.
    auto& kind = _state[_info.m_notify_json_name];
    _manager->get_objects().for_each([&](const auto& _object) {
        // The 6 in the comparison below counts the characters around the uid, which are uid=, the
        // opening quote and the closing quote. For tk1 the description must start with the 9
        // characters uid="tk1".
        const std::string description = kelvane_fuzz::describe(_object);
        // The key of an entry is its object's uid.
        check(description.compare(0, 6 + _object.get_uid().size(), "uid=\"" + _object.get_uid() + "\"") == 0,
              "stored object does not read its uid: " + description);
        kind[_object.get_uid()] = description;
        return true;
    });
}

// The snapshot is plain text that shares nothing with the managers, so one taken before the
// message stays as it was while they change, and two snapshots can be compared with ==.
site_state state_of(const managers& _managers)
{
    site_state state;
    add_state(state, object_infos::trackable_object, _managers.m_trackable_objects);
    add_state(state, object_infos::sublocation, _managers.m_sublocations);
    add_state(state, object_infos::zone, _managers.m_zones);
    add_state(state, object_infos::node, _managers.m_nodes);
    add_state(state, object_infos::qarn_anchor, _managers.m_qarn_anchors);
    return state;
}

// Brings the message's kind and action to the upper case that check_accepted compares with, so
// "deleted" and "Deleted" both count as DELETED. The lambda takes an unsigned char because toupper
// is undefined for negative values, and the input may hold bytes above 127.
std::string upper(std::string _text)
{
    std::transform(_text.begin(), _text.end(), _text.begin(),
                   [](unsigned char _c) { return static_cast<char>(std::toupper(_c)); });
    return _text;
}

// A project or company member that the plist gives (present, not null): a
// string reads back as itself; another type is refused where the member is
// required (trackable objects) and reads as none where it is optional
// (sublocations).
void check_owner_member(const Json::Value& _plist, const char* _key, bool _required, const std::string& _description)
{
    // find takes the key as a begin and end pointer, hence the length. It returns a null pointer
    // for a missing member.
    const Json::Value* given = _plist.find(_key, _key + std::char_traits<char>::length(_key));
    if (given == nullptr || given->isNull()) {
        return;
    }
    if (!given->isString()) {
        check(!_required, std::string("accepted a plist whose ") + _key + " is not a string: " + _description);
        // For example, a sublocation accepted with "project_uid":5 must be described with
        // project_uid=none;.
        check(_description.find(std::string(_key) + "=none;") != std::string::npos,
              std::string("a ") + _key + " of another type does not read as none: " + _description);
        return;
    }
    // The closing quote and semicolon belong to the searched text, so that a given p1 does not
    // match a stored p10.
    const std::string expected = std::string(_key) + "=\"" + given->asString() + "\";";
    check(_description.find(expected) != std::string::npos,
          std::string("stored ") + _key + " differs from the plist's: " + _description);
}

// After an accepted message: only the object it names may have changed.
void check_accepted(const std::string& _text, const site_state& _before, const site_state& _after)
{
    // The message is read again here from its text alone, so what it names does not depend on how
    // the synchronizer understood it.
    const core::json::parse_result message = core::json::try_parse(_text);
    check(message.ok && message.result.isObject(), "accepted a message that is not a JSON object");
    const Json::Value& root = message.result;
    // A member that is missing or not a string gives an empty text. When the kind is none of the
    // stored ones, no object is exempt below, so an accepted message of that sort must leave the
    // whole site as it was.
    const std::string kind = root["object"].isString() ? upper(root["object"].asString()) : std::string();
    const std::string action = root["action"].isString() ? upper(root["action"].asString()) : std::string();
    const Json::Value& plist = root["plist"];
    // The isObject test guards the look-up of uid, since a plist may also be an array or a string.
    const bool names_uid = plist.isObject() && plist["uid"].isString();
    const std::string uid = names_uid ? plist["uid"].asString() : std::string();

    // This pass over the later state finds objects that were added or changed; the inner pass over
    // the earlier state finds those that were removed. Deleting sl1, for instance, must leave tk1
    // as it was, although tk1's position names sl1.
    for (const auto& each_kind : _after) {
        const auto& before = _before.at(each_kind.first);
        const bool named_kind = each_kind.first == kind;
        for (const auto& object : each_kind.second) {
            // The named object may differ in any way here; what it must look like is checked after
            // the loops.
            if (named_kind && object.first == uid) {
                continue;
            }
            const auto old = before.find(object.first);
            check(old != before.end() && old->second == object.second,
                  "a message about " + kind + " " + uid + " changed " + each_kind.first + " " + object.first);
        }
        for (const auto& object : before) {
            check(each_kind.second.count(object.first) == 1 || (named_kind && object.first == uid),
                  "a message about " + kind + " " + uid + " removed " + each_kind.first + " " + object.first);
        }
    }
    // Without a uid or a known kind there is no single object to look at, and the loops have
    // already shown that nothing changed.
    if (!names_uid || _after.count(kind) == 0) {
        return;
    }
    const auto& stored = _after.at(kind);
    const auto object = stored.find(uid);
    // Only the absence afterwards counts, so an accepted deletion of a uid that was never stored
    // passes too.
    if (action == "DELETED") {
        check(object == stored.end(), "a deleted " + kind + " " + uid + " is still stored");
        return;
    }
    // For any other action the loops above are the whole check.
    if (action != "CREATED" && action != "UPDATED") {
        return;
    }
    // Created and updated are held to the same result: whether or not the uid was stored before,
    // it must be stored now.
    check(object != stored.end(), "a " + action + " " + kind + " " + uid + " is not stored");
    // In a description, =!; marks a member whose reading failed, unlike =none;, which marks an
    // optional member without a value.
    check(object->second.find("updated_at=!;") == std::string::npos,
          "a stored " + kind + " cannot read its time of change: " + object->second);
    if (kind == object_infos::trackable_object.m_notify_json_name) {
        // The data builder reads both for every position of the object.
        check(object->second.find("project_uid=!;") == std::string::npos &&
                  object->second.find("company_uid=!;") == std::string::npos,
              "a stored trackable object cannot read its project or company: " + object->second);
        check_owner_member(plist, "project_uid", true, object->second);
        check_owner_member(plist, "company_uid", true, object->second);
    } else if (kind == object_infos::sublocation.m_notify_json_name) {
        check_owner_member(plist, "project_uid", false, object->second);
        check_owner_member(plist, "company_uid", false, object->second);
    }
}

// The parser of every kind and action reads the message in full.
void feed_parsers(const std::string& _text)
{
    const auto synchronizer = kelvane_fuzz::site_environment::instance().create_synchronizer();
    // The callbacks drop the description; they call describe only to make the parser read its
    // members. The deleting callbacks get a uid and a time instead of a parser, so they have
    // nothing left to read.
    synchronizer->on_zone_creating([](parsers::zone& _zone) { kelvane_fuzz::describe(_zone); });
    synchronizer->on_zone_updating([](parsers::zone& _zone) { kelvane_fuzz::describe(_zone); });
    synchronizer->on_zone_deleting([](const std::string&, core::timestamp) {});
    synchronizer->on_trackable_object_creating([](parsers::trackable_object& _object) { kelvane_fuzz::describe(_object); });
    synchronizer->on_trackable_object_updating([](parsers::trackable_object& _object) { kelvane_fuzz::describe(_object); });
    synchronizer->on_trackable_object_deleting([](const std::string&, core::timestamp) {});
    synchronizer->on_pos([](parsers::pos& _pos) { kelvane_fuzz::describe(_pos); });
    synchronizer->on_trackable_object_association_creating(
        [](parsers::trackable_object_association& _association) { kelvane_fuzz::describe(_association); });
    synchronizer->on_trackable_object_association_updating(
        [](parsers::trackable_object_association& _association) { kelvane_fuzz::describe(_association); });
    synchronizer->on_trackable_object_groups_updating(
        [](parsers::trackable_object_groups& _groups) { kelvane_fuzz::describe(_groups); });
    // The same text goes to both handlers, each in its own try, so that a refusal by handle_notify
    // does not keep handle_pos from seeing it.
    try {
        synchronizer->handle_notify(_text);
    } catch (const std::exception&) {
        // Refused: the message's error reaches the caller, as it should.
    }
    try {
        synchronizer->handle_pos(_text);
    } catch (const std::exception&) {
    }
}

}  // namespace

// Takes one input through the site: set the lists, make the managers, take a snapshot, handle the
// message, take another and compare. The message goes to the parser callbacks last.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size)
{
    kelvane_fuzz::site_environment& environment = kelvane_fuzz::site_environment::instance();
    const std::string text = kelvane_fuzz::as_text(_data, _size);

    // The environment is shared by all inputs, so the lists are set anew each time, and before the
    // managers are made from them.
    set_site_lists(environment.m_lists);
    const auto synchronizer = environment.create_synchronizer();
    managers made;
    made.m_trackable_objects = synchronizer->make_trackable_objects();
    made.m_sublocations = synchronizer->make_sublocations();
    made.m_zones = synchronizer->make_zones();
    made.m_nodes = synchronizer->make_nodes();
    made.m_qarn_anchors = synchronizer->make_qarn_anchors();

    // Taken after all five managers exist and before the message is handled, or the comparison
    // would blame the message for the wrong changes.
    const site_state before = state_of(made);
    bool accepted = true;
    try {
        synchronizer->handle_notify(text);
    } catch (const std::exception&) {
        // Only noted here; the checks run outside the try, so nothing they throw could pass for a
        // refusal.
        accepted = false;
    }
    // Read after a refusal as well, since a message may throw when part of it has already been
    // applied.
    const site_state after = state_of(made);
    kelvane_fuzz::report(accepted ? kelvane_fuzz::outcome::taken : kelvane_fuzz::outcome::refused);
    if (accepted) {
        check_accepted(text, before, after);
    } else {
        check(before == after, "a refused message changed the site");
    }

    // Runs once both snapshots have been compared, so nothing the callbacks do can affect that
    // result. It runs for refused messages too.
    feed_parsers(text);
    return 0;
}
