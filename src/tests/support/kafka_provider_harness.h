#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "delivery/event_storage_impl.h"
#include "delivery/kafka_provider_impl.h"
#include "support/log_collector.h"

namespace kafka_test {

// What the tests of the Kafka provider share: the root logger with its debug
// socket read by a collector, the main loop, run by the test's thread, a live
// event storage that holds the records in processing, and slots that record
// every confirm, error and drop.
class provider_harness
{
public:
    struct report
    {
        bool confirmed;
        // Refused for good (not confirmed either).
        bool dropped;
        orvix::id key;
        const orvix::event* record;
        std::thread::id thread;
    };

    provider_harness();
    virtual ~provider_harness();

    // A provider whose confirms, errors and drops are recorded.
    std::unique_ptr<orvix::kafka_provider_impl> make_provider(const std::map<std::string, std::string>& _properties,
                                                              const std::string& _topic);

    // Queues a record with this value in the storage and takes it for processing.
    orvix::event_in_processing take(std::string _value);

    // Runs the main loop until _count confirms, errors and drops have been recorded.
    bool wait_for_reports(std::size_t _count, std::chrono::milliseconds _timeout = std::chrono::seconds(60));

    std::vector<report> reports() const;

    // The records of the root logger since the last call (or since it was
    // connected), the date taken out and a location of the provider's source
    // written as "@provider ". Everything that the provider logs must be done
    // by then: call it after the provider is gone or after waiting for the
    // report that follows the last record of interest.
    std::vector<std::string> log_lines();

    const std::thread::id m_main_thread = std::this_thread::get_id();
    kelvane_test::log_collector m_collector;
    orvix::libs::core::logger m_logger{"kelvane", "main"};
    orvix::libs::core::core::ptr m_core;
    orvix::libs::core::events_loop::ptr m_loop;
    orvix::event_storage_impl m_storage{100000, m_logger};

private:
    void record(bool _confirmed, bool _dropped, orvix::event_in_processing _event);

    mutable std::mutex m_mutex;
    std::vector<report> m_reports;
    std::int64_t m_next_time = 1;
    int m_markers = 0;
};

}  // namespace kafka_test
