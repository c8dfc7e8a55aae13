/*
 * Gives access to two object repositories through owned manager pointers that start out null. Each
 * getter checks its pointer on every call before following it, and each setter replaces the
 * pointer by move.
 */
#include "context/context.h"

#include <utility>

#include "core/exception.h"

namespace orvix {
namespace context {

context::~context() = default;

const context::trackable_objects& context::get_trackable_objects() const
{
    CORE_CHECK(m_trackable_objects);
    return m_trackable_objects->get_objects();
}

const context::sublocations& context::get_sublocations() const
{
    CORE_CHECK(m_sublocations);
    return m_sublocations->get_objects();
}

void context::set_trackable_objects(trackable_objects_ptr _trackable_objects)
{
    m_trackable_objects = std::move(_trackable_objects);
}

void context::set_sublocations(sublocations_ptr _sublocations)
{
    m_sublocations = std::move(_sublocations);
}

}  // namespace context
}  // namespace orvix
