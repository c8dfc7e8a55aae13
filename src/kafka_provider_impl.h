#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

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
    // Whether the provider still exists; held by every task posted to the main
    // loop, which may run it after the provider has gone.
    using alive_flag = std::shared_ptr<std::atomic<bool>>;

    // One delivery report: on the producer's polling thread, or during the
    // final flush on the thread that destroys the provider.
    void on_message_callback(event_in_processing _event, const kafka_client::error& _error);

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
    alive_flag m_alive;
    // The record handed to the client, its topic set once; send points its
    // value at each record's text in turn (main thread only).
    kafka_client::record m_record;
};

}  // namespace orvix
