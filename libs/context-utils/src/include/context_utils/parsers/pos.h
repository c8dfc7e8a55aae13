#pragma once

#include <boost/utility/string_view.hpp>

#include "context_utils/timestamp.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

// A view of one position message of the bus: "tk_uid" and "ts" at the top,
// the position's members in the object "data". Every member is required;
// every getter reads its member anew and texts are views into the JSON, valid
// only while it lives. Failures are orvix::libs::core::exception with texts
// beginning "context-utils: pos: ".
class pos
{
public:
    virtual ~pos() = default;

    virtual boost::string_view get_trackable_uid() = 0;
    virtual orvix::libs::context_utils::timestamp get_ts() = 0;
    virtual int get_x() = 0;
    virtual int get_y() = 0;
    virtual int get_z() = 0;
    virtual boost::string_view get_type() = 0;
    virtual boost::string_view get_sublocation_uid() = 0;
    virtual unsigned int get_fom() = 0;
    virtual boost::string_view get_mac() = 0;
};

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
