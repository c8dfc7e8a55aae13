#pragma once

#include <string>

#include <boost/optional.hpp>

#include "context_utils/timestamp.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace objects {

// A read-only view of one node of the site context.
class node
{
public:
    class status
    {
    public:
        virtual ~status() = default;
        virtual bool get_ext_pow() const = 0;
    };

    virtual ~node() = default;

    virtual const std::string& get_uid() const = 0;
    virtual const std::string& get_mac_address() const = 0;
    // The time of the last change: "ts" and "ms" of the "notify" message the
    // view was made from, else the object's "updated_at".
    virtual orvix::libs::context_utils::timestamp get_updated_at() const = 0;
    virtual boost::optional<const status&> get_status() const = 0;
};

}  // namespace objects
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
