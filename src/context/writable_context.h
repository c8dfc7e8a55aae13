#pragma once

#include <utility>

#include "context/context.h"

namespace orvix {
namespace context {

// The holder as its filler sees it: the same, with public setters.
class writable_context : public context
{
public:
    void set_trackable_objects(trackable_objects_ptr _trackable_objects)
    {
        context::set_trackable_objects(std::move(_trackable_objects));
    }

    void set_sublocations(sublocations_ptr _sublocations) { context::set_sublocations(std::move(_sublocations)); }
};

}  // namespace context
}  // namespace orvix
