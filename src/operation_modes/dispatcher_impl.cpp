/*
 * Connects the signals of the live storage and the Kafka provider to whichever mode is current,
 * and swaps modes between calls. Each dispatched signal runs the same sequence: install a pending
 * successor, call the current mode, install what that call handed over. Deferring the swap lets a
 * mode hand over from inside its own handler without being destroyed while that handler still
 * runs.
 */
#include "operation_modes/dispatcher_impl.h"

#include <utility>

#include "core/source_location.h"
#include "operation_modes/continue_from_db.h"
#include "operation_modes/read_from_zmq.h"

namespace orvix {

dispatcher_impl::dispatcher_impl(persistent_storage& _persistent_storage, event_storage& _event_storage,
                                 kafka_provider& _kafka_provider, db_data_manager& _db_data_manager,
                                 libs::core::timers_manager& _timers_manager, libs::core::logger& _logger,
                                 std::chrono::milliseconds _max_record_delay)
    : m_env{_persistent_storage, _event_storage, _kafka_provider, _db_data_manager,
            _timers_manager,     _logger,        _max_record_delay}
{
    m_new_event_connection =
        m_env.m_event_storage.do_on_new_event([this](bool _critical_level) { on_new_event(_critical_level); });
    m_confirm_connection = m_env.m_kafka_provider.do_on_confirm(
        [this](event_in_processing _event) { on_report(&operation_mode::on_confirm, _event); });
    m_error_connection = m_env.m_kafka_provider.do_on_error(
        [this](event_in_processing _event) { on_report(&operation_mode::on_error, _event); });
    m_drop_connection = m_env.m_kafka_provider.do_on_drop(
        [this](event_in_processing _event) { on_report(&operation_mode::on_drop, _event); });
    // Cleared before the first mode is built: a successor that mode hands over from its own
    // constructor then stays pending until the next signal.
    m_next_mode = boost::none;
    m_mode = create_startup_mode();
}

operation_mode::ptr dispatcher_impl::create_startup_mode()
{
    const auto scope = m_env.m_logger.enter_function_short(CORE_LOCATION, "");
    operation_mode::next_mode_signal callback = [this](operation_mode::ptr _mode) { set_next_mode(std::move(_mode)); };
    if (m_env.m_persistent_storage.get_last_timestamp()) {
        return std::make_unique<continue_from_db>(m_env, std::move(callback));
    }
    return std::make_unique<read_from_zmq>(m_env, std::move(callback));
}

void dispatcher_impl::set_next_mode(operation_mode::ptr _mode)
{
    if (m_next_mode && *m_next_mode) {
        m_replaced_modes.push_back(std::move(*m_next_mode));
    }
    m_next_mode = std::move(_mode);
}

void dispatcher_impl::on_new_event(bool _critical_level)
{
    // A timer may have handed over since the last signal; the successor, not the old mode, has to
    // get this one.
    go_to_next_mode();
    // Null while the startup mode is still being built; a signal raised then reaches no mode.
    if (m_mode) {
        m_mode->on_new_event(_critical_level);
    }
    go_to_next_mode();
}

void dispatcher_impl::on_report(void (operation_mode::*_handler)(event_in_processing), event_in_processing _event)
{
    go_to_next_mode();
    if (m_mode) {
        ((*m_mode).*_handler)(_event);
    }
    go_to_next_mode();
}

void dispatcher_impl::go_to_next_mode()
{
    if (m_next_mode && *m_next_mode) {
        m_mode = std::move(*m_next_mode);
    }
    // The move leaves an engaged optional holding a null pointer, so it is emptied here.
    m_next_mode = boost::none;
    m_replaced_modes.clear();
}

}  // namespace orvix
