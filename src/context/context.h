#pragma once

#include <boost/core/noncopyable.hpp>

#include "context_utils/context_synchronizer.h"
#include "context_utils/objects/sublocation.h"
#include "context_utils/objects/trackable_object.h"
#include "context_utils/objects_repository_manager.h"

namespace orvix {
namespace context {

// The site objects the connector reads: the trackable objects and the
// sublocations, each held by the manager that keeps it current. Main thread
// only.
class context : private boost::noncopyable
{
public:
    using trackable_objects_ptr = libs::context_utils::context_synchronizer::trackable_objects_ptr;
    using sublocations_ptr = libs::context_utils::context_synchronizer::sublocations_ptr;
    using trackable_objects =
        libs::context_utils::objects_repository_manager<libs::context_utils::objects::trackable_object>::objects;
    using sublocations =
        libs::context_utils::objects_repository_manager<libs::context_utils::objects::sublocation>::objects;

    context() = default;
    virtual ~context();

    // The repositories of the installed managers; asking before a manager is
    // installed throws check_failed_exception.
    const trackable_objects& get_trackable_objects() const;
    const sublocations& get_sublocations() const;

protected:
    // Take the manager over, destroying the one held before.
    void set_trackable_objects(trackable_objects_ptr _trackable_objects);
    void set_sublocations(sublocations_ptr _sublocations);

private:
    // Declared in this order so that the sublocations go first.
    trackable_objects_ptr m_trackable_objects;
    sublocations_ptr m_sublocations;
};

}  // namespace context
}  // namespace orvix
