#include "recovery/db_data_manager_impl.h"

#include <chrono>
#include <utility>

#include "core/exception.h"
#include "core/source_location.h"

namespace orvix {

constexpr std::chrono::seconds db_data_manager_impl::delay_step;

db_data_manager_impl::db_data_manager_impl(db_reader& _db_reader, event_storage& _event_storage,
                                           libs::core::timers_manager& _timers_manager, libs::core::logger& _logger,
                                           std::chrono::milliseconds _max_record_delay)
    : m_db_reader(_db_reader)
    , m_event_storage(_event_storage)
    , m_timers_manager(_timers_manager)
    , m_logger(_logger)
    , m_max_record_delay(_max_record_delay)
{
    m_db_request_result_connection = m_db_reader.do_on_request_result(
        [this](db_reader::result _records, boost::optional<db_reader::request_details> _next) {
            const auto scope = m_logger.enter_scope("db request result");
            on_db_request_result(std::move(_records), std::move(_next));
        });
    m_db_request_fail_connection = m_db_reader.do_on_request_fail([this]() { on_db_request_fail(); });
    CORE_CHECK(m_db_reader.get_limit() * 3 <= m_event_storage.get_max_size());
}

db_data_manager::connection db_data_manager_impl::do_on_new_data(new_data_signal::slot_type _slot)
{
    return m_new_data_signal.connect(_slot, boost::signals2::at_back);
}

void db_data_manager_impl::reset(libs::core::timestamp _start, libs::core::timestamp _end)
{
    const auto scope = m_logger.enter_function_short(CORE_LOCATION, "");
    m_logger.debug("%1%") % _start.to_iso_8601(true, 'T', true);
    CORE_CHECK(! m_db_reader.is_reading());
    m_event_storage.clear();
    m_start_time = _start;
    // Records of the start's own instant may not all have been delivered.
    m_start_is_inclusive = true;
    change_end_time(_end);
}

void db_data_manager_impl::change_end_time(libs::core::timestamp _end)
{
    const auto scope = m_logger.enter_function_short(CORE_LOCATION, "");
    m_logger.debug("%1%") % _end.to_iso_8601(true, 'T', true);
    m_end_time = _end;
    // How long to wait for the clock is decided anew for the new end.
    m_delay_timer.reset();
    // While a read runs the reader refuses a new one; its result starts the
    // next read, up to this end.
    start_request();
}

void db_data_manager_impl::confirm(event_in_processing _event)
{
    m_event_storage.erase(_event.key);
    start_request();
}

boost::optional<const event_in_processing> db_data_manager_impl::take_for_processing()
{
    return m_event_storage.take_for_processing();
}

void db_data_manager_impl::return_to_unsent(id _key)
{
    m_event_storage.return_to_unsent(_key);
}

bool db_data_manager_impl::is_done() const
{
    return !m_end_time && m_event_storage.get_size() == 0;
}

boost::optional<libs::core::timestamp> db_data_manager_impl::get_oldest_pending() const
{
    return m_event_storage.get_oldest_pending();
}

void db_data_manager_impl::start_request()
{
    if (!m_end_time || (m_delay_timer && m_delay_timer->is_waiting())) {
        return;
    }
    if (m_event_storage.get_size() > m_event_storage.get_max_size() - m_db_reader.get_limit()) {
        return;
    }
    db_reader::request_details request{m_start_time, *m_end_time, m_start_is_inclusive};
    // Every row stamped before this instant is in the table.
    const auto complete_until = m_timers_manager.current_timestamp() - m_max_record_delay;
    if (m_start_time < request.to && complete_until < request.to) {
        // Not before the clock allows a stretch of at least a step, or the
        // whole rest of the range when that is shorter.
        const auto step_end = m_start_time + delay_step;
        const auto wait_for = request.to < step_end ? request.to : step_end;
        if (complete_until < wait_for) {
            m_delay_timer = m_timers_manager.create_timer(
                wait_for - complete_until, "wait for the record delay",
                [this](libs::core::timer::time_point) { start_request(); }, libs::core::source_location());
            return;
        }
        // The range goes on from this end, that instant included.
        request.to = complete_until;
    }
    if (m_db_reader.start_reading(request)) {
        m_running_request_end = request.to;
    }
}

void db_data_manager_impl::on_db_request_result(db_reader::result _records,
                                                boost::optional<db_reader::request_details> _next)
{
    const auto scope = m_logger.enter_function_short(CORE_LOCATION, "");
    m_logger.debug("size: %1%") % _records.size();
    m_logger.debug("next request: %1%") % (_next ? 1 : 0);

    // A page never holds more than the room that was there when it was asked for.
    for (const auto& record : _records) {
        m_event_storage.insert(record);
    }

    const boost::optional<libs::core::timestamp> request_end = m_running_request_end ? m_running_request_end : m_end_time;
    m_running_request_end = boost::none;
    if (_next) {
        // A full page: the reader names where the next one starts; the end stays.
        m_start_time = _next->from;
        m_start_is_inclusive = _next->from_is_inclusive;
    } else if (request_end) {
        // Everything up to the request's end has been read. A record at exactly
        // that instant was not (the end is exclusive), so a later stretch starts
        // there inclusively.
        m_start_time = *request_end;
        m_start_is_inclusive = true;
        // The range is finished unless its end was moved later while the read
        // ran: then the stretch from the request's end on is read next.
        if (!m_end_time || *m_end_time <= *request_end) {
            m_end_time = boost::none;
        }
    }

    start_request();
    m_new_data_signal();
}

void db_data_manager_impl::on_db_request_fail()
{
    m_running_request_end = boost::none;
    m_retry_timer = m_timers_manager.create_timer(
        std::chrono::seconds(1), "wait between requests",
        [this](libs::core::timer::time_point) { start_request(); }, libs::core::source_location());
}

}  // namespace orvix
