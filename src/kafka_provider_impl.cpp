#include "kafka_provider_impl.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "core/source_location.h"

namespace orvix {

namespace {

// Served reports kept for reuse: enough for a burst of confirms.
constexpr std::size_t max_spare_reports = 4096;

}  // namespace

kafka_provider_impl::kafka_provider_impl(const std::map<std::string, std::string>& _properties,
                                         boost::string_view _topic, libs::core::events_loop& _events_loop,
                                         libs::core::logger& _logger)
    : m_topic(_topic.data(), _topic.size())
    , m_events_loop(_events_loop)
    , m_logger(_logger)
    , m_producer(kafka_client::create_producer(_properties))
    , m_reports(std::make_shared<report_queue>())
    , m_record{m_topic, {}}
{
    // Reserved at once: keeping a served report never allocates, so serving
    // one cannot fail once its signal is due.
    m_reports->spare.reserve(max_spare_reports);
    // The first records after a start would otherwise wait about a second for
    // the client to learn the topic.
    m_producer->prepare(m_topic);
}

kafka_provider_impl::~kafka_provider_impl()
{
    // Reports that are already queued on the main loop, and those that the
    // final flush below posts, find the flag cleared and emit nothing: their
    // records' storages may be gone by the time the loop runs them.
    m_reports->alive.store(false);
    m_logger.execute(CORE_LOCATION, [this]() {
        // With Kafka away the flush below takes up to the delivery time-out
        // (five minutes by default): a stop that seems to hang says why.
        const std::size_t waiting = m_producer->outstanding();
        if (waiting > 0) {
            const auto limit = m_producer->delivery_timeout();
            if (limit.count() > 0) {
                m_logger.info("Waiting for %1% records to be delivered to topic %2%, at most %3% ms "
                              "(message.timeout.ms)")
                    % waiting % m_topic % limit.count();
            } else {
                m_logger.info("Waiting for %1% records to be delivered to topic %2%, without a time limit "
                              "(message.timeout.ms is 0)")
                    % waiting % m_topic;
            }
        }
        // Stops the polling thread, then serves every outstanding record's
        // report on this thread; the storages still hold their texts until then.
        m_producer->close();
    });
}

kafka_provider::connection kafka_provider_impl::do_on_confirm(confirm_signal::slot_type _slot)
{
    return m_confirm_signal.connect(_slot);
}

kafka_provider::connection kafka_provider_impl::do_on_error(confirm_signal::slot_type _slot)
{
    return m_error_signal.connect(_slot);
}

kafka_provider::send_result kafka_provider_impl::send(event_in_processing _event)
{
    report_ptr pending;
    if (m_reports->spare.empty()) {
        pending = std::make_unique<report>();
    } else {
        pending = std::move(m_reports->spare.back());
        m_reports->spare.pop_back();
    }
    pending->key = _event.key;
    pending->record = &_event.ev;
    try {
        // The value refers to the storage's copy of the text; the client reads
        // it from there until the record's report.
        m_record.value = std::string_view(_event.ev.value.data(), _event.ev.value.size());
        report* const sent = pending.get();
        m_producer->send(m_record,
                         [this, sent](const kafka_client::record_metadata&, const kafka_client::error& _error) {
                             on_message_callback(sent, _error);
                         });
        // Its delivery callback owns it now.
        pending.release();
    } catch (const kafka_client::exception& e) {
        if (e.get_error().is_permanent_refusal()) {
            // Only this record is at fault: it does not start or end a run of
            // failed sends.
            m_logger.error("Record %1% for %2% dropped, the Kafka client refuses it: %3%").location(CORE_LOCATION)
                % _event.ev.timestamp.to_iso_8601(true, 'T', true) % m_topic % e.what();
            return send_result::dropped;
        }
        if (!m_send_failed) {
            m_logger.error("Send failed: %1%").location(CORE_LOCATION) % e.what();
            m_send_failed = true;
        }
        return send_result::refused;
    }
    if (m_send_failed) {
        m_logger.debug("Sending successful");
        m_send_failed = false;
    }
    return send_result::sent;
}

void kafka_provider_impl::on_message_callback(report* _report, const kafka_client::error& _error)
{
    report_ptr owned(_report);
    const bool delivered = !_error;
    owned->delivered = delivered;

    // Logged before the report is handed over: what the main loop does with
    // it comes after its line.
    if (delivered) {
        if (m_delivery_failed) {
            m_logger.debug("Delivering successful");
            m_delivery_failed = false;
        }
    } else if (!m_delivery_failed) {
        m_logger.error("Delivery failed: %1%").location(CORE_LOCATION) % _error.message();
        m_delivery_failed = true;
    }

    bool first_of_batch = false;
    {
        std::lock_guard<std::mutex> lock(m_reports->mutex);
        first_of_batch = m_reports->waiting.empty();
        m_reports->waiting.push_back(std::move(owned));
    }
    if (first_of_batch) {
        post_serving();
    }
}

void kafka_provider_impl::post_serving()
{
    m_events_loop.post([this, queue = m_reports]() {
        if (queue->alive.load()) {
            serve_reports(*queue);
        }
    });
}

void kafka_provider_impl::serve_reports(report_queue& _queue)
{
    if (_queue.next == _queue.serving.size()) {
        _queue.serving.clear();
        _queue.next = 0;
        std::lock_guard<std::mutex> lock(_queue.mutex);
        _queue.serving.swap(_queue.waiting);
    }
    const std::size_t end = std::min(_queue.serving.size(), _queue.next + max_reports_per_task);
    try {
        while (_queue.next < end) {
            // A slot may destroy the provider (and with it the storages
            // that the remaining records live in).
            if (!_queue.alive.load()) {
                return;
            }
            report_ptr served = std::move(_queue.serving[_queue.next++]);
            const event_in_processing reported{served->key, *served->record};
            const bool delivered = served->delivered;
            if (_queue.spare.size() < max_spare_reports) {
                _queue.spare.push_back(std::move(served));
            }
            if (delivered) {
                m_confirm_signal(reported);
            } else {
                m_error_signal(reported);
            }
        }
    } catch (...) {
        // The main loop logs the exception and goes on; a task of its own
        // serves the reports after this one.
        if (_queue.alive.load()) {
            post_serving();
        }
        throw;
    }
    // The rest of the batch waits behind the handlers queued meanwhile.
    if (_queue.alive.load() && end < _queue.serving.size()) {
        post_serving();
    }
}

}  // namespace orvix
