/*
 * Builds the connector in two stages. The constructor makes what needs no connection, starts
 * connecting to Redis and starts a one-second timer; each tick of that timer then runs
 * initialize(), which does nothing more until the Redis context has arrived. After that it builds
 * the shared context and the data builders, then a pipeline for each enabled data type, and stops
 * the timer once every step has passed. In a pipeline, records come from the bus through a
 * provider and from the database through a recovery manager, and the dispatcher is given both
 * sides together with the Kafka provider and the stored timestamp.
 */
#include "app/application.h"

#include <chrono>
#include <utility>
#include <vector>

#include "records/data_builder_impl.h"
#include "recovery/db_data_manager_impl.h"
#include "recovery/db_reader_events_impl.h"
#include "recovery/db_reader_positions_impl.h"
#include "operation_modes/dispatcher_impl.h"
#include "delivery/event_storage_impl.h"
#include "delivery/kafka_provider_impl.h"
#include "checkpoint/persistent_storage_impl.h"
#include "bus/zmq_data_provider_events_impl.h"
#include "bus/zmq_data_provider_positions_impl.h"

namespace orvix {

namespace {

// The Redis database that holds the last delivered timestamps.
constexpr int redis_database = 12;

}  // namespace

application::application(libs::core::core& _core, libs::core::events_loop& _events_loop, const config& _config,
                         libs::core::logger& _logger)
    : m_core(_core)
    , m_events_loop(_events_loop)
    , m_config(_config)
    , m_logger(_logger)
{
    auto scope = m_logger.enter_function(CORE_LOCATION);

    m_zmq_reader = std::make_unique<zmq_reader_thread>(_core, _events_loop, _config.zmq_message_bus.output_port);

    // With 'debug.modify_server_state' off, POST is handed to the client as a disabled method;
    // with it on, the list stays empty.
    std::vector<libs::core::http::method> disabled_methods;
    if (!m_config.modify_server_state) {
        disabled_methods.push_back(libs::core::http::method::post);
    }
    m_http_client = m_events_loop.create_http_client(m_config.server.url, std::chrono::seconds(m_config.server.timeout),
                                                     disabled_methods, 1);

    m_redis_init = m_events_loop.create_redis_context(m_config.redis.host, m_config.redis.port,
                                                      m_config.redis.password, redis_database);
    // Two things are tested because the optional may be empty and the pointer in it may be null;
    // in both cases m_redis_context stays null, which is what initialize() looks at on its next
    // tick.
    m_redis_init->set_callback([this](boost::optional<redis_context_ptr> _context) {
        if (_context && *_context) {
            m_redis_context = std::move(*_context);
        }
    });

    m_initialization_timer = m_events_loop.create_periodic_timer(
        std::chrono::seconds(1), "initialization", [this](libs::core::timer::time_point) { initialize(); }, libs::core::source_location());
}

// Each step is guarded by the null check of its own member, so a tick can repeat the whole
// function without rebuilding anything. If the events pipeline throws after the positions pipeline
// was built, the next tick skips straight to the events pipeline. The order matters: later steps
// dereference the members that earlier ones set.
void application::initialize()
{
    m_logger.debug("initializing...");

    if (!m_redis_context) {
        // A failed attempt completes without a context; try again. An attempt
        // in progress is left to finish.
        if (m_redis_init->is_complete()) {
            m_redis_init->restart();
        }
        return;
    }

    if (!m_context) {
        m_context = std::make_unique<context::writable_context>();
    }
    if (!m_context_updater) {
        m_context_updater = std::make_unique<context_updater>(*m_context, *m_http_client, *m_zmq_reader,
                                                              m_events_loop, m_logger);
    }
    if (!m_data_builder) {
        m_data_builder = std::make_unique<data_builder_impl>(*m_context, m_logger);
    }
    // A second builder for the bus thread, so that it shares neither the builder nor the logger
    // object with the main loop. The twin logger comes first because the builder is given a
    // reference to it.
    if (!m_reading_data_builder) {
        m_reading_logger = m_logger.twin();
        m_reading_data_builder = std::make_unique<data_builder_impl>(*m_context, *m_reading_logger);
    }
    if (!m_positions_pipeline && m_config.data_types.positions.enable) {
        m_positions_pipeline = create_positions_pipeline(m_config.data_types.positions.kafka_topic);
    }
    if (!m_events_pipeline && m_config.data_types.events.enable) {
        m_events_pipeline = create_events_pipeline(m_config.data_types.events.kafka_topic);
    }
    if (m_config.monitoring.active && !m_monitoring_timer) {
        m_monitoring_timer = m_events_loop.create_periodic_timer(
            std::chrono::seconds(m_config.monitoring.period), "monitoring", [](libs::core::timer::time_point) {}, libs::core::source_location());
    }
    // Reached only when no step above returned early or threw; until then the timer keeps ticking.
    m_initialization_timer->stop();
}

application::pipeline::ptr application::create_positions_pipeline(boost::string_view _topic)
{
    const auto& db = m_config.db;
    auto reader = std::make_unique<db_reader_positions_impl>(db.host, db.user, db.password, db.database, db.port,
                                                             m_logger, m_events_loop, m_core, *m_data_builder);
    // The flag picks the provider class in create_pipeline() and has to match the reader and the
    // channel passed with it.
    return create_pipeline(_topic, "$pos", std::move(reader), true);
}

application::pipeline::ptr application::create_events_pipeline(boost::string_view _topic)
{
    const auto& db = m_config.db;
    auto reader = std::make_unique<db_reader_events_impl>(db.host, db.user, db.password, db.database, db.port,
                                                          m_logger, m_events_loop, m_core, *m_data_builder);
    return create_pipeline(_topic, "#event", std::move(reader), false);
}

// Builds the parts in the order in which they need each other, each taking references to earlier
// ones. The references stay good when the pipeline is returned, because the parts live on the heap
// and only the owning pointer moves. Needs m_redis_context, m_data_builder and
// m_reading_data_builder to be set.
application::pipeline::ptr application::create_pipeline(boost::string_view _topic, boost::string_view _channel,
                                                        db_reader::ptr _db_reader, bool _positions)
{
    // A step that throws destroys what the earlier steps built.
    auto result = std::make_unique<pipeline>();
    const std::chrono::milliseconds max_record_delay(m_config.system.max_record_delay_ms);
    result->m_db_reader = std::move(_db_reader);
    // Recovered records get a storage of their own, apart from the live one below. Its capacity
    // follows the reader's limit: a limit of 1000 gives room for 3000 records.
    result->m_db_event_storage = std::make_unique<event_storage_impl>(result->m_db_reader->get_limit() * 3, m_logger);
    result->m_db_data_manager = std::make_unique<db_data_manager_impl>(
        *result->m_db_reader, *result->m_db_event_storage, m_events_loop.get_timers(), m_logger, max_record_delay);
    result->m_event_storage = std::make_unique<event_storage_impl>(m_config.system.max_storage_size, m_logger);
    if (_positions) {
        result->m_zmq_data_provider =
            std::make_unique<zmq_data_provider_positions_impl>(*result->m_event_storage, *m_data_builder,
                                                              *m_reading_data_builder, m_logger,
                                                              m_events_loop.get_timers(), max_record_delay);
    } else {
        result->m_zmq_data_provider =
            std::make_unique<zmq_data_provider_events_impl>(*result->m_event_storage, *m_data_builder,
                                                           *m_reading_data_builder, m_logger,
                                                           m_events_loop.get_timers(), max_record_delay);
    }
    result->m_kafka_provider =
        std::make_unique<kafka_provider_impl>(m_config.kafka_broker_properties, _topic, m_events_loop, m_logger);
    // The dereference relies on initialize() having returned early while there was no Redis
    // context.
    result->m_persistent_storage = std::make_unique<persistent_storage_impl>(_topic, *m_redis_context, m_logger);
    result->m_dispatcher = std::make_unique<dispatcher_impl>(*result->m_persistent_storage, *result->m_event_storage,
                                                             *result->m_kafka_provider, *result->m_db_data_manager,
                                                             m_events_loop.get_timers(), m_logger, max_record_delay);
    // A reference to the provider itself, not to the local pointer, which is gone once this
    // function returns while the handlers live on.
    auto& provider = *result->m_zmq_data_provider;
    // The provider reads each message on the bus thread and queues its record
    // on the main loop.
    result->m_zmq_subscription = m_zmq_reader->subscribe(
        _channel,
        [&provider](boost::string_view _message, record_draft& _draft) {
            // Runs on the bus thread, so it must not touch what belongs to the main loop; the
            // draft carries the result over to the second handler.
            return provider.read_message(_message, _draft);
        },
        [&provider](record_draft& _draft) { provider.on_message(_draft); });
    // Subscribing was the last step, since messages may arrive from then on and the handlers need
    // a finished provider and storage.
    return result;
}

}  // namespace orvix
