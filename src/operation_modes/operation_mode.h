#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/core/noncopyable.hpp>

#include "core/logger.h"
#include "core/timers.h"
#include "core/timestamp.h"
#include "recovery/db_data_manager.h"
#include "records/event.h"
#include "delivery/event_storage.h"
#include "delivery/kafka_provider.h"
#include "checkpoint/persistent_storage.h"

namespace orvix {

// One way of running a pipeline: it decides what goes to Kafka and when. The
// dispatcher passes it the live storage's new-event signal and the Kafka
// provider's confirm, error and drop signals; a mode hands over by building its
// successor and passing it to the dispatcher.
class operation_mode : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<operation_mode>;
    using next_mode = ptr;
    // Hands a successor to the dispatcher, which makes it current once the
    // call in progress has returned (or at the next signal).
    using next_mode_signal = std::function<void(ptr)>;

    // What the modes of one pipeline work with; every reference outlives every mode.
    struct dispatcher_environment
    {
        persistent_storage& m_persistent_storage;
        // The live event storage, filled from the bus.
        event_storage& m_event_storage;
        kafka_provider& m_kafka_provider;
        db_data_manager& m_db_data_manager;
        // The main loop's timers.
        libs::core::timers_manager& m_timers_manager;
        libs::core::logger& m_logger;
        // How long a record may take from its stamp to the live storage: the
        // last delivered timestamp stays this far behind the local clock.
        std::chrono::milliseconds m_max_record_delay;
    };

    virtual ~operation_mode() = default;

    // A record was accepted by the live storage; the flag is the storage's
    // critical level after the insert.
    virtual void on_new_event(bool _critical_level) = 0;
    // Kafka confirmed the delivery of the record.
    virtual void on_confirm(event_in_processing _event) = 0;
    // The record did not reach Kafka this time (its delivery failed, or the
    // client refused it for now).
    virtual void on_error(event_in_processing _event) = 0;
    // The Kafka client refused the record for good (the provider has logged
    // it): sending it again would hold up every record behind it for good.
    virtual void on_drop(event_in_processing _event) = 0;
};

}  // namespace orvix
