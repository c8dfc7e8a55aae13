#pragma once

#include <string>

#include <boost/optional.hpp>

#include "context_utils/timestamp.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace objects {

// A read-only view of one qarn anchor of the site context, with its node, its
// sublocation and its position.
class qarn_anchor
{
public:
    class node
    {
    public:
        virtual ~node() = default;
        virtual bool get_responsive() const = 0;
        virtual const std::string& get_mac_address() const = 0;
        virtual unsigned int get_node_id() const = 0;
    };

    class position
    {
    public:
        virtual ~position() = default;
        virtual int get_x() const = 0;
        virtual int get_y() const = 0;
        virtual int get_z() const = 0;
    };

    virtual ~qarn_anchor() = default;

    virtual const std::string& get_uid() const = 0;
    virtual const std::string& get_name() const = 0;
    virtual boost::optional<const node&> get_node() const = 0;
    virtual const std::string& get_sublocation_uid() const = 0;
    virtual const std::string& get_project_uid() const = 0;
    virtual const std::string& get_company_uid() const = 0;
    virtual boost::optional<const position&> get_position() const = 0;
    // The time of the last change: "ts" and "ms" of the "notify" message the
    // view was made from, else the object's "updated_at".
    virtual orvix::libs::context_utils::timestamp get_updated_at() const = 0;
};

}  // namespace objects
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
