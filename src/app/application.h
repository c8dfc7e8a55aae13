#pragma once

#include <memory>

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

#include "app/config.h"
#include "context/writable_context.h"
#include "context/context_updater.h"
#include "core/async_operation_handle.h"
#include "core/core.h"
#include "core/events_loop.h"
#include "core/http/client.h"
#include "core/logger.h"
#include "core/redis/context.h"
#include "core/timers.h"
#include "core/zmq/message_stream.h"
#include "records/data_builder.h"
#include "recovery/db_data_manager.h"
#include "recovery/db_reader.h"
#include "operation_modes/dispatcher.h"
#include "delivery/event_storage.h"
#include "delivery/kafka_provider.h"
#include "checkpoint/persistent_storage.h"
#include "bus/zmq_data_provider.h"
#include "bus/zmq_reader_thread.h"

namespace orvix {

// Owns every long-lived object of the connector. The objects are built step by
// step by a periodic "initialization" tick, which retries on the next tick
// whatever failed: first the Redis connection, then the site context, the
// data builder, the positions and events pipelines and the monitoring timer.
// Main loop only; the bus messages are received and read on the bus reader's
// thread, and reach the main loop in their bus order.
class application : private boost::noncopyable
{
public:
    // The core, the loop, the configuration and the logger must outlive the
    // application. A bus address or server URL that cannot be used throws.
    application(libs::core::core& _core, libs::core::events_loop& _events_loop, const config& _config,
                libs::core::logger& _logger);

private:
    // Everything that delivers one data type; destroyed in the reverse of
    // this order.
    struct pipeline
    {
        using ptr = std::unique_ptr<pipeline>;

        db_reader::ptr m_db_reader;
        db_data_manager::ptr m_db_data_manager;
        event_storage::ptr m_event_storage;
        event_storage::ptr m_db_event_storage;
        zmq_data_provider::ptr m_zmq_data_provider;
        kafka_provider::ptr m_kafka_provider;
        // Outlives the dispatcher, whose modes write a last delivered
        // timestamp still waiting when they go.
        persistent_storage::ptr m_persistent_storage;
        dispatcher::ptr m_dispatcher;
        libs::core::message_stream::subscription::ptr m_zmq_subscription;
    };

    using redis_context_ptr = std::unique_ptr<libs::core::redis::context>;
    using redis_init_handle = libs::core::async_operation_handle<boost::optional<redis_context_ptr>>;

    void initialize();
    pipeline::ptr create_positions_pipeline(boost::string_view _topic);
    pipeline::ptr create_events_pipeline(boost::string_view _topic);
    // The steps that both pipelines share, around the reader and the provider
    // of their data type.
    pipeline::ptr create_pipeline(boost::string_view _topic, boost::string_view _channel,
                                  db_reader::ptr _db_reader, bool _positions);

    libs::core::core& m_core;
    libs::core::events_loop& m_events_loop;
    const config& m_config;
    libs::core::logger& m_logger;
    libs::core::http::client::ptr m_http_client;
    std::unique_ptr<context::writable_context> m_context;
    std::unique_ptr<context_updater> m_context_updater;
    redis_context_ptr m_redis_context;
    std::shared_ptr<redis_init_handle> m_redis_init;
    data_builder::ptr m_data_builder;
    // Reads the bus messages into drafts on the bus thread, and nothing else.
    // Its lines are written as the main loop's, but the indent of a scope the
    // main loop is inside does not reach them.
    libs::core::component_logger::ptr m_reading_logger;
    data_builder::ptr m_reading_data_builder;
    pipeline::ptr m_positions_pipeline;
    pipeline::ptr m_events_pipeline;
    libs::core::periodic_timer::ptr m_initialization_timer;
    libs::core::periodic_timer::ptr m_monitoring_timer;
    // Last, so that it goes first: its thread reads with the reading builder
    // and hands over to the objects above.
    zmq_reader_thread::ptr m_zmq_reader;
};

}  // namespace orvix
