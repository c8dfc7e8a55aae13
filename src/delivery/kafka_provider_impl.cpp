#include "delivery/kafka_provider_impl.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>

#include <boost/optional.hpp>

#include "core/source_location.h"

namespace orvix {

namespace {

// Served reports kept for reuse: enough for a burst of confirms.
constexpr std::size_t max_spare_reports = 4096;
// Once woken, the sending thread lets a batch gather this long.
constexpr std::chrono::microseconds send_gather_time{200};

}  // namespace

kafka_provider_impl::kafka_provider_impl(const std::map<std::string, std::string>& _properties,
                                         boost::string_view _topic, libs::core::events_loop& _events_loop,
                                         libs::core::logger& _logger)
    : m_topic(_topic.data(), _topic.size())
    , m_events_loop(_events_loop)
    , m_logger(_logger)
    , m_sending_logger(_logger.twin())
    , m_producer(kafka_client::create_producer(_properties))
    , m_reports(std::make_shared<report_queue>())
    , m_to_send_handoff(send_gather_time)
{
    // Reserved at once: keeping a served report never allocates, so serving
    // one cannot fail once its signal is due.
    m_reports->spare.reserve(max_spare_reports);
    // The first records after a start would otherwise wait about a second for
    // the client to learn the topic.
    m_producer->prepare(m_topic);
    m_sender = std::thread([this]() { send_queued(); });
}

kafka_provider_impl::~kafka_provider_impl()
{
    // Reports that are already queued on the main loop, and those that the
    // last sends and the final flush below post, find the flag cleared and
    // emit nothing: their records' storages may be gone by the time the loop
    // runs them.
    m_reports->alive.store(false);
    m_logger.execute(CORE_LOCATION, [this]() {
        // The records still queued are handed to the client too; it waits
        // only while the client's own queue is full.
        queue_sent();
        stop_sending();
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
    // Whatever the lines above met, the thread ends before its provider.
    stop_sending();
    // Left only if handing them over failed above (out of memory).
    for (report* unsent : m_sent_this_turn) {
        delete unsent;
    }
}

kafka_provider::connection kafka_provider_impl::do_on_confirm(confirm_signal::slot_type _slot)
{
    return m_confirm_signal.connect(_slot);
}

kafka_provider::connection kafka_provider_impl::do_on_error(confirm_signal::slot_type _slot)
{
    return m_error_signal.connect(_slot);
}

kafka_provider::connection kafka_provider_impl::do_on_drop(confirm_signal::slot_type _slot)
{
    return m_drop_signal.connect(_slot);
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
    bool probe = false;
    if (m_refusing.load()) {
        if (m_probing.exchange(true)) {
            // Back where it came from, which has room for it: no allocation.
            m_reports->spare.push_back(std::move(pending));
            return send_result::refused;
        }
        probe = true;
    }
    pending->key = _event.key;
    pending->record = &_event.ev;
    pending->probe = probe;
    try {
        if (!m_queue_posted) {
            // One task per turn of the loop, behind the handlers queued now.
            m_events_loop.post([this, queue = m_reports]() {
                if (queue->alive.load()) {
                    queue_sent();
                }
            });
            m_queue_posted = true;
        }
        m_sent_this_turn.push_back(pending.get());
    } catch (...) {
        if (probe) {
            m_probing.store(false);
        }
        throw;
    }
    // Handed over: the sending thread owns it, then its delivery callback.
    pending.release();
    return send_result::sent;
}

void kafka_provider_impl::queue_sent()
{
    m_queue_posted = false;
    if (m_sent_this_turn.empty()) {
        return;
    }
    m_to_send_handoff.add([this]() {
        // Its buffer goes to the sending thread, which hands one back.
        if (m_to_send.empty()) {
            m_to_send.swap(m_sent_this_turn);
        } else {
            m_to_send.insert(m_to_send.end(), m_sent_this_turn.begin(), m_sent_this_turn.end());
            m_sent_this_turn.clear();
        }
        return true;
    });
}

void kafka_provider_impl::send_queued()
{
    pthread_setname_np(pthread_self(), "kafka_send");
    std::vector<report*> batch;
    // The value refers to the storage's copy of each text in turn; the client
    // reads it from there until the record's report.
    kafka_client::record record{m_topic, {}};
    while (m_to_send_handoff.take([this]() { return !m_to_send.empty(); }, [&]() { batch.swap(m_to_send); })) {
        for (report* each : batch) {
            try {
                send_one(each, record);
            } catch (...) {
                // Out of memory while handing its report over: the record
                // stays in processing, and the last delivered timestamp stays
                // before it, so a restart reads it again. The thread goes on.
            }
        }
        batch.clear();
    }
}

void kafka_provider_impl::send_one(report* _report, kafka_client::record& _record)
{
    // A probe's answer (m_refusing set or cleared below) is in before the
    // next probe may be queued, however this ends.
    struct probe_answered
    {
        std::atomic<bool>* m_probing;
        ~probe_answered()
        {
            if (m_probing != nullptr) {
                m_probing->store(false);
            }
        }
    } answered{_report->probe ? &m_probing : nullptr};
    report_ptr pending(_report);
    const event& ev = *pending->record;
    // The refusal's text when the client refused the record for now.
    boost::optional<std::string> refusal;
    try {
        _record.value = std::string_view(ev.value.data(), ev.value.size());
        report* const sent = pending.get();
        m_producer->send(_record,
                         [this, sent](const kafka_client::record_metadata&, const kafka_client::error& _error) {
                             on_message_callback(sent, _error);
                         });
        // Its delivery callback owns it now.
        pending.release();
    } catch (const kafka_client::exception& e) {
        if (e.get_error().is_permanent_refusal()) {
            // Only this record is at fault: it does not start or end a run of
            // failed sends.
            m_sending_logger->error("Record %1% for %2% dropped, the Kafka client refuses it: %3%")
                    .location(CORE_LOCATION)
                % ev.timestamp.to_iso_8601(true, 'T', true) % m_topic % e.what();
            pending->result = outcome::dropped;
            hand_over(std::move(pending));
            return;
        }
        refusal = e.what();
    } catch (const std::exception& e) {
        // Out of memory or the like: the record waits for a later send.
        refusal = e.what();
    }
    if (refusal) {
        if (!m_send_failed) {
            m_sending_logger->error("Send failed: %1%").location(CORE_LOCATION) % *refusal;
            m_send_failed = true;
        }
        m_refusing.store(true);
        pending->result = outcome::failed;
        hand_over(std::move(pending));
    } else {
        m_refusing.store(false);
        if (m_send_failed) {
            m_sending_logger->debug("Sending successful");
            m_send_failed = false;
        }
    }
}

void kafka_provider_impl::stop_sending()
{
    if (!m_sender.joinable()) {
        return;
    }
    m_to_send_handoff.stop();
    m_sender.join();
}

void kafka_provider_impl::on_message_callback(report* _report, const kafka_client::error& _error)
{
    report_ptr owned(_report);
    const bool delivered = !_error;
    owned->result = delivered ? outcome::delivered : outcome::failed;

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

    hand_over(std::move(owned));
}

void kafka_provider_impl::hand_over(report_ptr _report)
{
    bool first_of_batch = false;
    {
        std::lock_guard<std::mutex> lock(m_reports->mutex);
        first_of_batch = m_reports->waiting.empty();
        m_reports->waiting.push_back(std::move(_report));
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
            const outcome result = served->result;
            if (_queue.spare.size() < max_spare_reports) {
                _queue.spare.push_back(std::move(served));
            }
            switch (result) {
            case outcome::delivered:
                m_confirm_signal(reported);
                break;
            case outcome::failed:
                m_error_signal(reported);
                break;
            case outcome::dropped:
                m_drop_signal(reported);
                break;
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
