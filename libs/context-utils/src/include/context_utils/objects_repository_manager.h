#pragma once

#include <chrono>
#include <memory>

#include <boost/core/noncopyable.hpp>

#include "context_utils/objects_repository.h"

namespace orvix {
namespace libs {
namespace context_utils {

// The owner of the repository of one kind: filled from the site server when
// it is made, kept current from "notify" messages and reloaded from the site
// server periodically. Used on the thread of its events loop only.
template <typename T>
class objects_repository_manager : private boost::noncopyable
{
public:
    using objects = objects_repository<T>;
    using ptr = std::unique_ptr<objects_repository_manager>;

    virtual ~objects_repository_manager() = default;

    virtual const objects& get_objects() const = 0;
    // No more reloads until set_update_period.
    virtual void disable_timer() = 0;
    // The next reload comes one period after this call, then one every period
    // (the period must be greater than zero).
    virtual void set_update_period(std::chrono::nanoseconds _period) = 0;
};

}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
