#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/utility/string_view.hpp>

#include "core/events_loop.h"
#include "core/logger.h"
#include "kafka_client/error.h"
#include "kafka_client/producer.h"
#include "kafka_client/record.h"
#include "kafka_provider.h"

namespace orvix {

class kafka_provider_impl : public kafka_provider
{
public:
    // Creates the producer from the Kafka client properties (every key and
    // value passed on unchanged); a producer that the client refuses to create
    // raises its kafka_client::exception.
    kafka_provider_impl(const std::map<std::string, std::string>& _properties, boost::string_view _topic,
                        libs::core::events_loop& _events_loop, libs::core::logger& _logger);

    // Closes the producer: waits, with no time limit, for the delivery reports
    // of every outstanding record. Their signals are not emitted any more.
    ~kafka_provider_impl() override;

    connection do_on_confirm(confirm_signal::slot_type _slot) override;
    connection do_on_error(confirm_signal::slot_type _slot) override;
    send_result send(event_in_processing _event) override;

private:
    // One record sent and its delivery report on its way to the main loop.
    // The delivery callback carries only a pointer to it, so that the client
    // keeps the callback without an allocation of its own.
    struct report
    {
        id key;
        const event* record;
        bool delivered;
    };
    using report_ptr = std::unique_ptr<report>;

    // The reports that the polling thread has handed over and the main loop
    // has not served yet, in the order of the client's callbacks. One task is
    // posted for a batch: the first report of an empty batch posts it, and the
    // task serves what has gathered by the time it runs, at most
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

    // One delivery report: on the producer's polling thread, or during the
    // final flush on the thread that destroys the provider.
    void on_message_callback(report* _report, const kafka_client::error& _error);
    // Posts a task that serves the reports.
    void post_serving();
    // On the main loop: emits the signals of the reports handed over so far,
    // oldest first.
    void serve_reports(report_queue& _queue);

    const std::string m_topic;
    libs::core::events_loop& m_events_loop;
    libs::core::logger& m_logger;
    kafka_client::producer::ptr m_producer;
    confirm_signal m_confirm_signal;
    confirm_signal m_error_signal;
    // From the first refused send to the next accepted one (main thread only).
    bool m_send_failed = false;
    // From the first failed delivery report to the next successful one (the
    // delivery callback only, which never runs on two threads at once).
    bool m_delivery_failed = false;
    std::shared_ptr<report_queue> m_reports;
    // The record handed to the client, its topic set once; send points its
    // value at each record's text in turn (main thread only).
    kafka_client::record m_record;
};

}  // namespace orvix
