#pragma once

#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

namespace orvix {

// A reader of the plain form in which nearly every bus message arrives,
// without building a JSON value tree: the texts it gives are views into the
// message (valid while the message is), the numbers are read in place.
//
// It takes only what the JSON library's reader (comments allowed, text after
// the root ignored, the later of two members with one name kept) reads into
// exactly the same fields: one object at the root, only blanks around it; no
// comments, no trailing commas; strings without a backslash escape or control
// character; numbers as plain decimal integers of at most 18 digits (with a
// decimal fraction only in members it skips or that read as none); nesting
// at most 32 deep; each member it reads present once, and each required one
// of its type. For anything else it gives none and the message is left to
// the value tree, whose reading (and log lines) decide.

// The members of a "$pos" message the data builder reads: "tk_uid" and "ts"
// at the root, the rest in its object "data". An optional member is none
// when absent, null or of another type (a count also when out of range), as
// the builder reads it from the value tree; a fraction in a count is not
// taken, since the value tree reads 7.0 as 7.
struct bus_position
{
    boost::string_view tk_uid;
    boost::string_view ts;
    int x = 0;
    int y = 0;
    int z = 0;
    boost::string_view sl_uid;
    boost::string_view mac;
    boost::optional<boost::string_view> type;
    boost::optional<unsigned int> er;
    boost::optional<boost::string_view> slvr_mode;
    boost::optional<bool> inactive;
    boost::optional<unsigned int> fom;
};

// The members of an "#event" message: "type" always; the others (the contact
// data in its object "data") only when complete is set. An event type that
// is not taken needs none of them.
struct bus_event
{
    boost::string_view type;
    // Every member below was there once and of its type.
    bool complete = false;
    boost::string_view obj_uid;
    boost::string_view obj_name;
    boost::string_view mac_address;
    boost::string_view project_uid;
    boost::string_view ts;
    boost::string_view created_at;
    boost::string_view contact_uid;
    boost::string_view contact_name;
    boost::string_view contact_mac;
    unsigned int minimal_distance = 0;
    unsigned int severity_level = 0;
    unsigned int duration = 0;
};

boost::optional<bus_position> read_bus_position(boost::string_view _message);
boost::optional<bus_event> read_bus_event(boost::string_view _message);

}  // namespace orvix
