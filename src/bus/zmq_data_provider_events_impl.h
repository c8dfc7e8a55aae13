#pragma once

#include <chrono>

#include <boost/utility/string_view.hpp>

#include "core/logger.h"
#include "core/timers.h"
#include "records/data_builder.h"
#include "delivery/event_storage.h"
#include "bus/late_record_monitor.h"
#include "bus/zmq_data_provider.h"

namespace orvix {

// Builds a record from each event ("#event") bus message and queues it in the live
// storage. A message the builder rejects is dropped (the builder says why);
// a record the full storage refuses is dropped without a line.
class zmq_data_provider_events_impl : public zmq_data_provider
{
public:
    // The storage, the builders and the logger must outlive the provider. The
    // reading builder serves read_message only, on the bus thread; the other
    // finishes the drafts on the main loop. Records that arrive later than
    // _max_record_delay after their stamp are reported.
    zmq_data_provider_events_impl(event_storage& _storage, const data_builder& _data_builder,
        const data_builder& _reading_builder, libs::core::logger& _logger,
        libs::core::timers_manager& _timers_manager, std::chrono::milliseconds _max_record_delay);

    bool read_message(boost::string_view _message, record_draft& _draft) const override;
    void on_message(record_draft& _draft) override;

private:
    event_storage& m_storage;
    const data_builder& m_data_builder;
    const data_builder& m_reading_builder;
    libs::core::logger& m_logger;
    late_record_monitor m_late_records;
};

}  // namespace orvix
