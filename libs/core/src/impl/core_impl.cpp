/*
 * Makes the core and its events loops; each loop is handed this core and its "core" logger by
 * reference, and the loop's name is ignored.
 */
#include "core/impl/core_impl.h"

#include "core/impl/events_loop_impl.h"

namespace orvix {
namespace libs {
namespace core {

core::ptr core::create(const logger& _logger)
{
    return std::make_unique<core_impl>(_logger);
}

core_impl::core_impl(const logger& _logger)
    : m_logger(_logger.component("core"))
{
}

events_loop::ptr core_impl::create_events_loop(const std::string& /*_name*/)
{
    return std::make_unique<events_loop_impl>(*this, *m_logger);
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
