#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "kafka_client/error.h"
#include "kafka_client/properties.h"
#include "kafka_client/record.h"

namespace orvix {
namespace kafka_client {

// A Kafka producer with a polling thread of its own.
//
// Threads: every operation may be called from any thread. Delivery callbacks run
// on the producer's polling thread, one at a time; during close() the remaining
// ones run on the thread that closes (or destroys) the producer. Once close()
// has returned no callback runs any more.
//
// Log lines of the Kafka client go to standard output in librdkafka's own
// format ("%7|<seconds>.<ms>|<facility>|<client name>| <text>"); its
// "debug" and "log_level" properties govern how many there are.
class producer
{
public:
    using ptr = std::unique_ptr<producer>;
    // Called exactly once for every record that send() accepted: with the
    // record's topic, partition and offset, and an error that is false on
    // success. It must not close or destroy its own producer. An exception that
    // escapes it is reported on standard error and goes no further.
    using delivery_callback = std::function<void(const record_metadata& _metadata, const error& _error)>;

    producer(const producer&) = delete;
    producer& operator=(const producer&) = delete;

    // Closes the producer (see close()).
    virtual ~producer() = default;

    // Queues _record for delivery; _callback receives its delivery report later.
    // The record's value is not copied: its bytes must stay alive and unchanged
    // until the callback has run. While the client's local queue is full
    // (queue.buffering.max.messages, queue.buffering.max.kbytes) the call waits
    // for room; only inside a delivery callback, where waiting could never end,
    // a full queue is refused instead. A refused record (too large, a closed
    // producer, ...) raises kafka_client::exception with the client's text, and
    // no delivery report follows for it.
    virtual void send(const record& _record, delivery_callback _callback) = 0;

    // Stops the polling thread, then waits with no time limit until every
    // accepted record has its delivery report, running the callbacks on this
    // thread, and serves whatever is left once. Later sends are refused. Calls
    // after the first return at once (from another thread: once the first has
    // finished). Calling it from a delivery callback raises kafka_client::exception.
    virtual void close() = 0;

    // The records that still wait for their delivery report (librdkafka's
    // out-queue: queued, in flight, or reported but not yet served).
    virtual std::size_t outstanding() const = 0;

    // Asks the cluster for _topic's partitions on the polling thread, once,
    // without waiting here: the client otherwise learns a topic on its first
    // record and holds that record until its periodic look-up of new topics,
    // about a second. Meant for start-up; the polling thread serves no report
    // while it waits for the answer (a second at most). A failure is ignored:
    // the first record learns the topic as it would have.
    virtual void prepare(const std::string& _topic) = 0;

    // How long a record may wait for its delivery before the client reports
    // it failed ("message.timeout.ms"); zero means without a limit. close()
    // waits at most about this long.
    virtual std::chrono::milliseconds delivery_timeout() const = 0;

protected:
    producer() = default;
};

// Creates a producer from the Kafka client properties, each passed to
// librdkafka unchanged. A property that librdkafka does not know or whose value
// it refuses, or a producer that it cannot create, raises
// kafka_client::exception with librdkafka's text. "delivery.report.only.error"
// set to true is refused too, since every record needs its report.
producer::ptr create_producer(const properties& _properties);

// Tests _properties as create_producer() would, creating a client and
// destroying it at once, and raises the same kafka_client::exception where
// create_producer() would raise one. Nothing is sent.
void check_properties(const properties& _properties);

}  // namespace kafka_client
}  // namespace orvix
