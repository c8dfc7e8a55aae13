/*
 * Turns site objects and message parsers into one line of "name=value;" fields, calling the
 * getters as it goes, so that describing an object also exercises its reading code. Each describe
 * overload fills a description, whose field method catches a getter's exception and writes "!" in
 * its place, so one unreadable member does not hide the others. Optional parts, lists and nested
 * views are first turned into text by helpers and then added as a single field. The field names
 * and the "!" mark are searched for by the site list target, so changing them changes what it
 * checks.
 */
#include "support/describe.h"

#include <exception>
#include <utility>

#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

namespace kelvane_fuzz {

namespace objects = orvix::libs::context_utils::objects;
namespace parsers = orvix::libs::context_utils::parsers;
using orvix::libs::core::timestamp;

namespace {

// The content is copied as it is, with no escaping, so the result is for reading and searching and
// cannot be parsed back reliably. The quotes keep a text of none, written "none", apart from an
// empty optional, written without quotes.
std::string text_of(const std::string& _value)
{
    return '"' + _value + '"';
}

std::string text_of(boost::string_view _value)
{
    return '"' + std::string(_value) + '"';
}

// A string literal passed to text_of would land here, because a pointer converts to bool before it
// converts to std::string. Callers therefore pass a std::string or a string_view.
std::string text_of(bool _value)
{
    return _value ? "true" : "false";
}

std::string text_of(int _value)
{
    return std::to_string(_value);
}

// There are overloads for int and unsigned int but none for wider or floating types. A getter
// returning long or double would be ambiguous and fail to compile until it gets its own overload.
std::string text_of(unsigned int _value)
{
    return std::to_string(_value);
}

std::string text_of(timestamp _value)
{
    return _value.serialize();
}

// The inner call sees the overloads declared above this point. A new one for a standard or library
// type belongs above this template, or an optional of that type will not find it.
template <typename T>
std::string text_of(const boost::optional<T>& _value)
{
    return _value ? text_of(*_value) : std::string("none");
}

// A range of texts (the parsers' any_range or a vector), read element by element.
template <typename Range>
std::string range_text(const Range& _range)
{
    // Every element is followed by a comma, the last one too: two elements a and b give
    // ["a","b",], and an empty range gives []. An exception while iterating leaves through the
    // caller's field.
    std::string text = "[";
    for (const std::string& element : _range) {
        text += text_of(element) + ",";
    }
    return text + "]";
}

// Collects the fields in the order of the calls. Each call returns the object itself, so calls can
// be chained, and a getter runs inside its own field call, before the next field begins.
class description
{
public:
    // Appends "<name>=<value>;", or "<name>=!;" when the getter throws.
    template <typename Getter>
    description& field(const char* _name, Getter&& _getter)
    {
        // The name is written before the getter runs, so a throw still leaves a labelled entry.
        m_text += _name;
        m_text += '=';
        try {
            // The value's text is complete before it is appended. A getter or conversion that
            // throws adds nothing of its own, and the entry becomes, for example,
            // "project_uid=!;".
            m_text += text_of(_getter());
        } catch (const std::exception&) {
            m_text += '!';
        }
        m_text += ';';
        return *this;
    }

    // A getter whose text the caller builds itself.
    template <typename Getter>
    description& text(const char* _name, Getter&& _getter)
    {
        // The explicit std::string selects the quoting overload, so text built by the caller
        // appears in quotes: an absent node reads node="none"; while an empty optional given to
        // field reads none without quotes. An exception anywhere in the caller's getter replaces
        // the whole entry with "!".
        return field(_name, [&] { return std::string(_getter()); });
    }

    // Callable only on an rvalue, because it moves the text out and leaves the description spent.
    // That is why callers write std::move(d).str() as their last step.
    std::string str() && { return std::move(m_text); }

private:
    std::string m_text;
};

// A nested view's description, within braces.
std::string nested(description&& _description)
{
    return "{" + std::move(_description).str() + "}";
}

// The views below are alike in the site objects and in the notify messages'
// parsers (const in the first, read lazily in the second).

// A tag's tag-to-tag settings, "none" when it has none.
template <typename OptionalConfig>
std::string t2t_cfg_text(OptionalConfig _cfg)
{
    // The parameter only has to support a test for presence and access through an arrow, which
    // lets one body serve the configuration types of both the objects and the parsers.
    if (!_cfg) {
        return std::string("none");
    }
    description t;
    t.field("role", [&] { return _cfg->get_role(); })
        .field("alarm_back", [&] { return _cfg->get_alarm_back(); })
        .field("distance", [&] { return _cfg->get_distance(); })
        .field("angle", [&] { return _cfg->get_angle(); })
        .field("delay", [&] { return _cfg->get_delay(); })
        .field("pin", [&] { return _cfg->get_pin(); })
        .field("alert_distance", [&] { return _cfg->get_alert_distance(); })
        .field("safe_distance", [&] { return _cfg->get_safe_distance(); })
        .field("buzzer", [&] { return _cfg->get_buzzer(); })
        .field("haptic", [&] { return _cfg->get_haptic(); });
    return nested(std::move(t));
}

// A trackable object in a zone.
template <typename Trackable>
std::string trackable_in_zone_text(Trackable& _trackable)
{
    // The type is deduced from the argument, so a const object from the site uses its const
    // getters, while a parser's view arrives as non-const and may change as it is read.
    description t;
    t.field("uid", [&] { return _trackable.get_uid(); })
        .field("x", [&] { return _trackable.get_x(); })
        .field("y", [&] { return _trackable.get_y(); })
        .field("z", [&] { return _trackable.get_z(); })
        .field("time", [&] { return _trackable.get_time(); });
    return nested(std::move(t));
}

// A point of a zone's geometry.
template <typename Point>
std::string point_text(Point& _point)
{
    // Coordinates fail independently: a point whose two getters both throw gives {x=!;y=!;}, not
    // an exception for the whole point.
    description p;
    p.field("x", [&] { return _point.get_x(); }).field("y", [&] { return _point.get_y(); });
    return nested(std::move(p));
}

}  // namespace

// The site list target looks for "project_uid=!;" and "company_uid=!;" in this text to detect a
// stored object that cannot give its project or company. Renaming either field would make that
// check pass without testing anything.
std::string describe(const objects::trackable_object& _object)
{
    description d;
    d.field("uid", [&] { return _object.get_uid(); })
        .field("name", [&] { return _object.get_name(); })
        .field("project_uid", [&] { return _object.get_project_uid(); })
        .field("company_uid", [&] { return _object.get_company_uid(); })
        .field("updated_at", [&] { return _object.get_updated_at(); })
        .field("self_zone_uid", [&] { return _object.get_self_zone_uid(); })
        .field("default_height", [&] { return _object.get_default_height(); })
        .field("type", [&] { return _object.get_type(); })
        .field("category", [&] { return _object.get_category(); });
    // Absent groups give "none" and an empty list gives "[]", so the two states stay distinct in
    // the text.
    d.text("groups", [&] {
        const auto groups = _object.get_groups();
        return groups ? range_text(*groups) : std::string("none");
    });
    d.text("node", [&] {
        const auto node = _object.get_node();
        if (!node) {
            // The std::string is needed: all returns of a lambda without a declared type must
            // agree, and nested below returns a std::string, so a bare literal would not compile.
            return std::string("none");
        }
        description n;
        n.field("responsive", [&] { return node->get_responsive(); })
            .field("mac_address", [&] { return node->get_mac_address(); });
        return nested(std::move(n));
    });
    d.text("position", [&] {
        const auto position = _object.get_position();
        if (!position) {
            return std::string("none");
        }
        description p;
        p.field("x", [&] { return position->get_x(); })
            .field("y", [&] { return position->get_y(); })
            .field("z", [&] { return position->get_z(); })
            .field("sl_id", [&] { return position->get_sl_id(); });
        return nested(std::move(p));
    });
    d.text("tag_config", [&] {
        // Taken by reference and used only within this lambda. If fetching the configuration
        // throws, the whole tag_config entry becomes "!"; a throw in one of its members marks that
        // member alone.
        const auto& config = _object.get_tag_config();
        description c;
        c.field("stationary", [&] { return config.get_stationary(); });
        c.text("t2t_no_alarm", [&] {
            std::string items;
            config.for_each_t2t_no_alarm_item([&](const objects::trackable_object::tag_config::t2t_no_alarm_item& _item) {
                description i;
                i.field("mac", [&] { return _item.get_mac(); });
                // Items follow each other without a separator, since the braces already mark their
                // ends. No items gives an empty text, and a throw partway through the walk drops
                // the items collected so far and leaves "!".
                items += nested(std::move(i));
                return true;
            });
            return items;
        });
        c.text("t2t_cfg", [&] { return t2t_cfg_text(config.get_t2t_cfg()); });
        return nested(std::move(c));
    });
    return std::move(d).str();
}

std::string describe(const objects::sublocation& _object)
{
    description d;
    d.field("uid", [&] { return _object.get_uid(); })
        .field("updated_at", [&] { return _object.get_updated_at(); })
        .field("name", [&] { return _object.get_name(); })
        .field("project_name", [&] { return _object.get_project_name(); })
        .field("project_uid", [&] { return _object.get_project_uid(); })
        .field("company_uid", [&] { return _object.get_company_uid(); })
        .field("location_uid", [&] { return _object.get_location_uid(); })
        .field("id", [&] { return _object.get_id(); })
        .field("offset_x", [&] { return _object.get_offset_x(); })
        .field("offset_y", [&] { return _object.get_offset_y(); })
        .field("offset_z", [&] { return _object.get_offset_z(); });
    return std::move(d).str();
}

std::string describe(const objects::zone& _object)
{
    description d;
    d.field("uid", [&] { return _object.get_uid(); })
        .field("project_uid", [&] { return _object.get_project_uid(); })
        .field("zone_id", [&] { return _object.get_zone_id(); })
        .field("name", [&] { return _object.get_name(); })
        .field("sublocation_uid", [&] { return _object.get_sublocation_uid(); })
        .field("active", [&] { return _object.get_active(); })
        .field("shape", [&] { return _object.get_shape(); })
        .field("zone_type_name", [&] { return _object.get_zone_type_name(); })
        .field("zone_alarm_level", [&] { return _object.get_zone_alarm_level(); })
        .field("sublocation_id", [&] { return _object.get_sublocation_id(); })
        .field("zone_type_id", [&] { return _object.get_zone_type_id(); })
        .field("default_allowed", [&] { return _object.get_default_allowed(); })
        .field("priority", [&] { return _object.get_priority(); })
        .field("updated_at", [&] { return _object.get_updated_at(); })
        .field("trackable_object_uid", [&] { return _object.get_trackable_object_uid(); });
    d.text("zone_geometry", [&] {
        const auto& geometry = _object.get_zone_geometry();
        description g;
        g.field("radius", [&] { return geometry.get_radius(); });
        // The points form a field of their own inside the geometry, so a failing walk over them
        // still leaves the radius readable.
        g.text("points", [&] {
            std::string points;
            geometry.for_each_point([&](const objects::zone::point& _point) {
                points += point_text(_point);
                return true;
            });
            return points;
        });
        return nested(std::move(g));
    });
    d.text("trackables_in_zone", [&] {
        std::string trackables;
        _object.for_each_trackable_in_zone([&](const objects::zone::trackable_in_zone& _trackable) {
            trackables += trackable_in_zone_text(_trackable);
            return true;
        });
        return trackables;
    });
    // These ranges are passed on without a presence test, unlike a trackable object's groups, so
    // no entries gives "[]" and never "none".
    d.text("zone_exceptions", [&] { return range_text(_object.get_zone_exceptions()); });
    d.text("zone_exceptions_groups", [&] { return range_text(_object.get_zone_exceptions_groups()); });
    d.text("user_params", [&] {
        const auto params = _object.get_user_params();
        if (!params) {
            return std::string("none");
        }
        description p;
        p.field("max_occupancy", [&] { return params->get_max_occupancy(); });
        return nested(std::move(p));
    });
    return std::move(d).str();
}

std::string describe(const objects::node& _object)
{
    description d;
    d.field("uid", [&] { return _object.get_uid(); })
        .field("mac_address", [&] { return _object.get_mac_address(); })
        .field("updated_at", [&] { return _object.get_updated_at(); });
    // The status is fetched once and tested before use. A missing status is written as "none",
    // while a present one whose getter throws is written as {ext_pow=!;}.
    d.text("status", [&] {
        const auto status = _object.get_status();
        if (!status) {
            return std::string("none");
        }
        description s;
        s.field("ext_pow", [&] { return status->get_ext_pow(); });
        return nested(std::move(s));
    });
    return std::move(d).str();
}

std::string describe(const objects::qarn_anchor& _object)
{
    description d;
    d.field("uid", [&] { return _object.get_uid(); })
        .field("name", [&] { return _object.get_name(); })
        .field("sublocation_uid", [&] { return _object.get_sublocation_uid(); })
        .field("project_uid", [&] { return _object.get_project_uid(); })
        .field("company_uid", [&] { return _object.get_company_uid(); })
        .field("updated_at", [&] { return _object.get_updated_at(); });
    // This node view carries a node_id, and the position below has no sl_id, so neither block can
    // be swapped with its counterpart for trackable objects.
    d.text("node", [&] {
        const auto node = _object.get_node();
        if (!node) {
            return std::string("none");
        }
        description n;
        n.field("responsive", [&] { return node->get_responsive(); })
            .field("mac_address", [&] { return node->get_mac_address(); })
            .field("node_id", [&] { return node->get_node_id(); });
        return nested(std::move(n));
    });
    d.text("position", [&] {
        const auto position = _object.get_position();
        if (!position) {
            return std::string("none");
        }
        description p;
        p.field("x", [&] { return position->get_x(); })
            .field("y", [&] { return position->get_y(); })
            .field("z", [&] { return position->get_z(); });
        return nested(std::move(p));
    });
    return std::move(d).str();
}

// Takes the parser by non-const reference because its getters may advance or cache its reading.
// The order of the fields is thus also the order in which the members are requested.
std::string describe(parsers::trackable_object& _parser)
{
    description d;
    d.field("uid", [&] { return _parser.get_uid(); })
        .field("name", [&] { return _parser.get_name(); })
        .field("responsive", [&] { return _parser.get_responsive(); })
        .field("mac_address", [&] { return _parser.get_mac_address(); })
        .field("project_uid", [&] { return _parser.get_project_uid(); })
        .field("sublocation_uid", [&] { return _parser.get_sublocation_uid(); })
        .field("x", [&] { return _parser.get_x(); })
        .field("y", [&] { return _parser.get_y(); })
        .field("z", [&] { return _parser.get_z(); })
        .field("ts", [&] { return _parser.get_ts(); })
        .field("ms", [&] { return _parser.get_ms(); })
        .field("self_zone_uid", [&] { return _parser.get_self_zone_uid(); })
        .field("default_height", [&] { return _parser.get_default_height(); })
        .field("type", [&] { return _parser.get_type(); })
        .field("category", [&] { return _parser.get_category(); });
    d.text("groups", [&] {
        const auto groups = _parser.get_groups();
        return groups ? range_text(*groups) : std::string("none");
    });
    d.text("tag_config", [&] {
        auto& config = _parser.get_tag_config();
        description c;
        c.field("stationary", [&] { return config.get_stationary(); });
        c.text("t2t_no_alarm", [&] {
            // Here the list is an optional range of texts, written as [...] or "none", whereas the
            // stored object walks items and writes {mac=...} for each. The two descriptions of one
            // tag are therefore not equal as text.
            const auto items = config.get_t2t_no_alarm();
            return items ? range_text(*items) : std::string("none");
        });
        c.text("t2t_cfg", [&] { return t2t_cfg_text(config.get_t2t_cfg()); });
        return nested(std::move(c));
    });
    return std::move(d).str();
}

std::string describe(parsers::zone& _parser)
{
    description d;
    d.field("uid", [&] { return _parser.get_uid(); })
        .field("project_uid", [&] { return _parser.get_project_uid(); })
        .field("name", [&] { return _parser.get_name(); })
        .field("sublocation_uid", [&] { return _parser.get_sublocation_uid(); })
        .field("active", [&] { return _parser.get_active(); })
        .field("shape", [&] { return _parser.get_shape(); })
        .field("zone_type_name", [&] { return _parser.get_zone_type_name(); })
        .field("zone_alarm_level", [&] { return _parser.get_zone_alarm_level(); })
        .field("default_allowed", [&] { return _parser.get_default_allowed(); })
        .field("priority", [&] { return _parser.get_priority(); })
        .field("ts", [&] { return _parser.get_ts(); })
        .field("ms", [&] { return _parser.get_ms(); })
        .field("trackable_object_uid", [&] { return _parser.get_trackable_object_uid(); })
        .field("radius", [&] { return _parser.get_radius(); });
    // Radius and points sit at the top level for the parser, while the stored zone nests them in
    // zone_geometry, so a search for a field has to allow for the kind described.
    d.text("points", [&] {
        std::string points;
        _parser.for_each_point([&](parsers::zone::point& _point) {
            points += point_text(_point);
            return true;
        });
        return points;
    });
    d.text("zone_exceptions", [&] { return range_text(_parser.get_zone_exceptions()); });
    d.text("zone_exceptions_groups", [&] { return range_text(_parser.get_zone_exceptions_groups()); });
    d.text("trackables_in_zone", [&] {
        std::string trackables;
        _parser.for_each_trackable_in_zone([&](parsers::zone::trackable_in_zone& _trackable) {
            trackables += trackable_in_zone_text(_trackable);
            return true;
        });
        return trackables;
    });
    return std::move(d).str();
}

// All members are flat, so each failure is confined to one entry. The seconds and milliseconds are
// separate getters here and are written as two fields.
std::string describe(parsers::alarm& _parser)
{
    description d;
    d.field("uid", [&] { return _parser.get_uid(); })
        .field("mac_address", [&] { return _parser.get_mac_address(); })
        .field("alarm_name", [&] { return _parser.get_alarm_name(); })
        .field("text", [&] { return _parser.get_text(); })
        .field("zone_alarm_level", [&] { return _parser.get_zone_alarm_level(); })
        .field("zone_violation_type", [&] { return _parser.get_zone_violation_type(); })
        .field("zone_uid", [&] { return _parser.get_zone_uid(); })
        .field("ts", [&] { return _parser.get_ts(); })
        .field("ms", [&] { return _parser.get_ms(); })
        .field("sublocation_uid", [&] { return _parser.get_sublocation_uid(); })
        .field("x", [&] { return _parser.get_x(); })
        .field("y", [&] { return _parser.get_y(); })
        .field("z", [&] { return _parser.get_z(); })
        .field("obj_uid", [&] { return _parser.get_obj_uid(); });
    return std::move(d).str();
}

std::string describe(parsers::pos& _parser)
{
    description d;
    d.field("trackable_uid", [&] { return _parser.get_trackable_uid(); })
        .field("ts", [&] { return _parser.get_ts(); })
        .field("x", [&] { return _parser.get_x(); })
        .field("y", [&] { return _parser.get_y(); })
        .field("z", [&] { return _parser.get_z(); })
        .field("type", [&] { return _parser.get_type(); })
        .field("sublocation_uid", [&] { return _parser.get_sublocation_uid(); })
        .field("fom", [&] { return _parser.get_fom(); })
        .field("mac", [&] { return _parser.get_mac(); });
    return std::move(d).str();
}

std::string describe(parsers::trackable_object_association& _parser)
{
    description d;
    d.field("ts", [&] { return _parser.get_ts(); })
        .field("project_uid", [&] { return _parser.get_project_uid(); })
        .field("mac_address", [&] { return _parser.get_mac_address(); })
        .field("trackable_object_uid", [&] { return _parser.get_trackable_object_uid(); })
        .field("created_at", [&] { return _parser.get_created_at(); })
        .field("removed_at", [&] { return _parser.get_removed_at(); });
    return std::move(d).str();
}

std::string describe(parsers::trackable_object_groups& _parser)
{
    description d;
    d.field("ts", [&] { return _parser.get_ts(); }).field("project_uid", [&] { return _parser.get_project_uid(); });
    // Writes one of the two group lists under the given name. The flag chooses the walk, and the
    // formatting is shared, so added and removed groups always look alike.
    const auto groups = [&](const char* _name, bool _added) {
        d.text(_name, [&] {
            std::string text;
            // One visitor serves both walks, which requires them to pass the same group type. It
            // appends to the text declared just above, which starts empty for each list.
            const auto each = [&](parsers::trackable_object_groups::group& _group) {
                description g;
                g.field("uid", [&] { return _group.get_uid(); })
                    .field("trackable_object_uid", [&] { return _group.get_trackable_object_uid(); });
                text += nested(std::move(g));
                return true;
            };
            if (_added) {
                _parser.for_each_added_group(each);
            } else {
                _parser.for_each_removed_group(each);
            }
            return text;
        });
    };
    // Both lists are written even when empty, as added="";removed="";. Each has its own text call,
    // so a throw while reading the added groups does not prevent the removed ones from being read.
    groups("added", true);
    groups("removed", false);
    return std::move(d).str();
}

}  // namespace kelvane_fuzz
