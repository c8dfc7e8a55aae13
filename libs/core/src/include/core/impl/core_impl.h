#pragma once

#include <string>

#include "core/core.h"
#include "core/logger.h"

namespace orvix {
namespace libs {
namespace core {

class core_impl : public core
{
public:
    explicit core_impl(const logger& _logger);

    events_loop::ptr create_events_loop(const std::string& _name) override;

private:
    // The component logger "core" that every loop of this root object shares.
    component_logger::ptr m_logger;
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
