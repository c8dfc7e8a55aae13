#pragma once

#include <string>

#include <boost/optional.hpp>

#include "context_utils/timestamp.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

// A view of one "notify" message about the association of a trackable object
// with a MAC address, from a creation time to an optional removal time. Every
// getter reads its member anew; failures are std::logic_error with texts
// beginning "context-utils: ".
class trackable_object_association
{
public:
    virtual ~trackable_object_association() = default;

    // The message's "ts" seconds plus "ms" milliseconds.
    virtual orvix::libs::context_utils::timestamp get_ts() = 0;
    virtual std::string get_project_uid() = 0;
    virtual std::string get_mac_address() = 0;
    virtual std::string get_trackable_object_uid() = 0;
    virtual orvix::libs::context_utils::timestamp get_created_at() = 0;
    // Empty when the association has no end ("9999-12-31T23:59:59.000Z").
    virtual boost::optional<orvix::libs::core::timestamp> get_removed_at() = 0;
};

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
