#pragma once

#include <string>

#include <boost/optional.hpp>

#include "context_utils/timestamp.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace objects {

// A read-only view of one sublocation of the site context; only its uid and
// time are required, every other member reads as empty when it is missing,
// null or of another kind.
class sublocation
{
public:
    virtual ~sublocation() = default;

    virtual const std::string& get_uid() const = 0;
    // The time of the last change: "ts" and "ms" of the "notify" message the
    // view was made from, else the object's "updated_at".
    virtual orvix::libs::context_utils::timestamp get_updated_at() const = 0;
    virtual boost::optional<const std::string&> get_name() const = 0;
    virtual boost::optional<const std::string&> get_project_name() const = 0;
    virtual boost::optional<const std::string&> get_project_uid() const = 0;
    virtual boost::optional<const std::string&> get_company_uid() const = 0;
    virtual boost::optional<const std::string&> get_location_uid() const = 0;
    virtual boost::optional<unsigned int> get_id() const = 0;
    virtual boost::optional<int> get_offset_x() const = 0;
    virtual boost::optional<int> get_offset_y() const = 0;
    virtual boost::optional<int> get_offset_z() const = 0;
};

}  // namespace objects
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
