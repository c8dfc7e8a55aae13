#include "bus/zmq_data_provider_positions_impl.h"

#include <utility>

#include "core/source_location.h"

namespace orvix {

zmq_data_provider_positions_impl::zmq_data_provider_positions_impl(
    event_storage& _storage, const data_builder& _data_builder, const data_builder& _reading_builder,
    libs::core::logger& _logger, libs::core::timers_manager& _timers_manager,
    std::chrono::milliseconds _max_record_delay)
    : m_pos_storage(_storage)
    , m_data_builder(_data_builder)
    , m_reading_builder(_reading_builder)
    , m_logger(_logger)
    , m_late_records(_timers_manager, _logger, _max_record_delay)
{
}

bool zmq_data_provider_positions_impl::read_message(boost::string_view _message, record_draft& _draft) const
{
    return m_reading_builder.process_pos_from_zmq(_message, _draft);
}

void zmq_data_provider_positions_impl::on_message(record_draft& _draft)
{
    auto record = m_data_builder.finish_pos_from_zmq(_draft);
    if (!record) {
        return;
    }
    // A time is written as its ISO text (with the T and the Z).
    m_logger.debug("ts: %1%").short_function(CORE_LOCATION) % record->timestamp;
    m_late_records.on_record(record->timestamp);
    // A full storage refuses the record; the dispatcher handles the overflow.
    m_pos_storage.insert(std::move(*record));
}

}  // namespace orvix
