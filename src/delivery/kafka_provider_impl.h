#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/utility/string_view.hpp>

#include "core/batch_handoff.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "kafka_client/error.h"
#include "kafka_client/producer.h"
#include "kafka_client/record.h"
#include "delivery/kafka_provider.h"

namespace orvix {

// The records are handed to the Kafka client by a sending thread of the
// provider's own: the client's send takes locks and memory that its own
// threads share, and at full rate it cost the main loop about a quarter of its
// time. The main loop only queues each record for that thread, at the end of
// a turn for all the records of the turn.
//
// Once the client has refused a record for now, the sends that follow are
// refused at once, as the client would refuse them, except one at a time: that
// one is handed to the client, and when it passes the provider takes records
// again. So a client that refuses everything costs the caller one report per
// retry, not a report for every record it holds.
class kafka_provider_impl : public kafka_provider
{
public:
    // Creates the producer from the Kafka client properties (every key and
    // value passed on unchanged) and starts the sending thread; a producer that
    // the client refuses to create raises its kafka_client::exception.
    kafka_provider_impl(const std::map<std::string, std::string>& _properties, boost::string_view _topic,
                        libs::core::events_loop& _events_loop, libs::core::logger& _logger);
    // Sends what is still queued, then closes the producer: waits, with no
    // time limit, for the delivery reports of every outstanding record. Their
    // signals are not emitted any more.
    ~kafka_provider_impl() override;

    connection do_on_confirm(confirm_signal::slot_type _slot) override;
    connection do_on_error(confirm_signal::slot_type _slot) override;
    connection do_on_drop(confirm_signal::slot_type _slot) override;
    send_result send(event_in_processing _event) override;

private:
    enum class outcome : unsigned char
    {
        delivered,
        failed,
        dropped,
    };

    // One record sent and its report on its way to the main loop. The
    // delivery callback carries only a pointer to it, so that the client
    // keeps the callback without an allocation of its own.
    struct report
    {
        id key;
        const event* record;
        outcome result;
        // Sent while the client refused records, to learn whether it still does.
        bool probe;
    };
    using report_ptr = std::unique_ptr<report>;

    // The reports that the polling and sending threads have handed over and
    // the main loop has not served yet, in the order they were handed over.
    // One task is posted for a batch: the first report of an empty batch posts
    // it, and the task serves what has gathered by the time it runs, at most
    // max_reports_per_task of it before it lets the loop's other handlers run
    // (thousands of reports come at once after a broker hiccup). Held by
    // every posted task, which may run after the provider has gone.
    struct report_queue
    {
        // Whether the provider still exists.
        std::atomic<bool> alive{true};
        std::mutex mutex;
        std::vector<report_ptr> waiting;
        // Main thread only: the batch taken from `waiting`, older than
        // everything still there, and the first of its reports not served yet.
        // Its buffer is kept for the next batches.
        std::vector<report_ptr> serving;
        std::size_t next = 0;
        // Main thread only: served reports, reused by the next sends.
        std::vector<report_ptr> spare;
    };

    static constexpr std::size_t max_reports_per_task = 1000;

    // Main loop: hands the records of this turn to the sending thread.
    void queue_sent();
    // The sending thread: hands the queued records to the client in the
    // order they were queued, until stopped with nothing left to send.
    void send_queued();
    // Sending thread: hands one record to the client; a refusal becomes the
    // record's report.
    void send_one(report* _report, kafka_client::record& _record);
    // Stops the sending thread once it has sent everything queued.
    void stop_sending();

    // One delivery report: on the producer's polling thread, or during the
    // final flush on the thread that destroys the provider.
    void on_message_callback(report* _report, const kafka_client::error& _error);
    // Polling or sending thread: queues a report for the main loop.
    void hand_over(report_ptr _report);
    // Posts a task that serves the reports.
    void post_serving();
    // On the main loop: emits the signals of the reports handed over so far,
    // oldest first.
    void serve_reports(report_queue& _queue);

    const std::string m_topic;
    libs::core::events_loop& m_events_loop;
    libs::core::logger& m_logger;
    // The sending thread writes through its own: the main loop's traced
    // scopes must not indent its lines.
    libs::core::component_logger::ptr m_sending_logger;
    kafka_client::producer::ptr m_producer;
    confirm_signal m_confirm_signal;
    confirm_signal m_error_signal;
    confirm_signal m_drop_signal;
    // From the first refused send to the next accepted one (the sending
    // thread only).
    bool m_send_failed = false;
    // From the first failed delivery report to the next successful one (the
    // delivery callback only, which never runs on two threads at once).
    bool m_delivery_failed = false;
    std::shared_ptr<report_queue> m_reports;

    // Main loop only: the records sent in this turn of the loop, oldest first,
    // and whether a task that queues them is posted.
    std::vector<report*> m_sent_this_turn;
    bool m_queue_posted = false;
    // The records queued for the sending thread, oldest first; the main loop
    // adds, the sending thread takes them all at once. The handoff guards them.
    libs::core::batch_handoff m_to_send_handoff;
    std::vector<report*> m_to_send;
    std::thread m_sender;
    // Set by the sending thread while the client refuses records for now.
    std::atomic<bool> m_refusing{false};
    // Whether a probe is queued or being sent (the main loop sets it, the
    // sending thread clears it once the client has answered).
    std::atomic<bool> m_probing{false};
};

}  // namespace orvix
