#pragma once

#include "core/logger.h"
#include "core/source_location.h"

namespace orvix {
namespace libs {
namespace core {

// Hands one received item to its callback, then starts the next receive while
// the socket still lives (the callback may have destroyed it). A callback's
// exception goes on to the loop once the next receive has been started; a
// failure to start it then is logged, so that it cannot hide the callback's.
template <typename Deliver, typename Rearm>
void receive_then_rearm(const bool& _socket_alive, const component_logger& _logger, Deliver&& _deliver,
                        Rearm&& _rearm)
{
    try {
        _deliver();
    } catch (...) {
        try {
            if (_socket_alive) {
                _rearm();
            }
        } catch (...) {
            _logger.log_exception(CORE_LOCATION);
        }
        throw;
    }
    if (_socket_alive) {
        _rearm();
    }
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
