#pragma once

#include <chrono>
#include <vector>

#include <boost/optional.hpp>

#include "core/logger.h"
#include "core/signals.h"
#include "core/timers.h"
#include "recovery/db_data_manager.h"
#include "operation_modes/dispatcher.h"
#include "delivery/event_storage.h"
#include "delivery/kafka_provider.h"
#include "operation_modes/operation_mode.h"
#include "checkpoint/persistent_storage.h"

namespace orvix {

// Owns the current operation mode and passes it the pipeline's three signals.
// A successor that a mode hands over is installed when the dispatched call in
// progress returns, or, when it was handed over outside such a call (from a
// timer or the database data manager), before the next signal is passed on.
class dispatcher_impl : public dispatcher
{
public:
    // Starts in continue_from_db when a last delivered timestamp is stored,
    // otherwise in read_from_zmq. `_event_storage` is the live storage;
    // `_max_record_delay` how long a record may take from its stamp to it.
    dispatcher_impl(persistent_storage& _persistent_storage, event_storage& _event_storage,
                    kafka_provider& _kafka_provider, db_data_manager& _db_data_manager,
                    libs::core::timers_manager& _timers_manager, libs::core::logger& _logger,
                    std::chrono::milliseconds _max_record_delay);

private:
    operation_mode::ptr create_startup_mode();
    // Takes a successor handed over by a mode.
    void set_next_mode(operation_mode::ptr _mode);

    void on_new_event(bool _critical_level);
    // Passes a report of the Kafka provider to the current mode's handler.
    void on_report(void (operation_mode::*_handler)(event_in_processing), event_in_processing _event);

    // Installs a pending successor, destroying the mode that was current.
    void go_to_next_mode();

    operation_mode::dispatcher_environment m_env;
    libs::core::scoped_connection m_new_event_connection;
    libs::core::scoped_connection m_confirm_connection;
    libs::core::scoped_connection m_error_connection;
    libs::core::scoped_connection m_drop_connection;
    // Pending successors that a later hand-over replaced before they were
    // installed. The replaced mode may be the very mode whose timer or
    // database signal is handing over (a pending mode is already active), so
    // it is destroyed only where no mode's operation runs: in go_to_next_mode.
    std::vector<operation_mode::ptr> m_replaced_modes;
    boost::optional<operation_mode::ptr> m_next_mode;
    operation_mode::ptr m_mode;
};

}  // namespace orvix
