/*
 * Saves the last delivered timestamp through the persistent storage and turns an exception into an
 * error log entry, so the caller carries on.
 */
#include "operation_modes/operation_mode.h"

#include "core/exception.h"

namespace orvix {

void operation_mode::store_last_timestamp(const dispatcher_environment& _env, libs::core::timestamp _timestamp)
{
    try {
        _env.m_persistent_storage.set_last_timestamp(_timestamp);
    } catch (...) {
        _env.m_logger.error("Cannot store the last delivered timestamp %1%: %2%") % _timestamp
            % libs::core::exception_to_string();
    }
}

}  // namespace orvix
