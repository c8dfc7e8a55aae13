/*
 * Sends a thousand records to the broker at kafka_bootstrap, then reads the topic back and
 * compares the bytes. The partition and offset in each report link the two halves: they say where
 * that record's value must be found.
 */
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kafka_client/producer.h"
#include "support/kafka_test_support.h"
#include "test_peers.h"

namespace kc = orvix::kafka_client;

namespace {

TEST(kafka_client_peer_test, delivers_every_record_byte_for_byte_to_a_real_broker)
{
    // Process id and clock make the name differ between runs, so that no earlier run's records are
    // read back.
    const std::string topic = "kafka_client_peer_" + std::to_string(getpid()) + "_"
                              + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    constexpr int partitions = 3;
    kafka_test::create_topic(kelvane_test::kafka_bootstrap, topic, partitions);

    constexpr std::size_t count = 1000;
    std::vector<std::string> values;
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(kafka_test::make_value(i, 280 + i % 40));
    }

    kafka_test::delivery_log log;
    // Declared after values and log, so destroyed before them: if an assertion returns early, the
    // destructor's close() can still read the values and run the callbacks.
    auto producer = kc::create_producer({{"bootstrap.servers", kelvane_test::kafka_bootstrap}});
    for (std::size_t i = 0; i < count; ++i) {
        producer->send({topic, values[i]}, log.callback_for(i));
    }
    ASSERT_TRUE(log.wait_for(count));
    producer->close();

    const auto counts = log.counts();
    ASSERT_EQ(counts.size(), count);
    for (const auto& entry : counts) {
        EXPECT_EQ(entry.second, 1) << "record " << entry.first;
    }
    const auto reports = log.reports();
    for (const auto& report : reports) {
        ASSERT_FALSE(report.result) << report.result.code() << ": " << report.result.message();
        EXPECT_EQ(report.metadata.topic, topic);
        EXPECT_NE(report.thread, std::this_thread::get_id());
    }

    const auto consumed = kafka_test::consume(kelvane_test::kafka_bootstrap, topic, partitions, count);
    ASSERT_EQ(consumed.size(), count);
    std::map<std::pair<std::int32_t, std::int64_t>, std::string> stored;
    for (const auto& record : consumed) {
        stored[{record.partition, record.offset}] = record.value;
    }
    for (const auto& report : reports) {
        const auto place = std::make_pair(report.metadata.partition, report.metadata.offset);
        // A place at which nothing was read yields an empty string here, which fails the
        // comparison.
        EXPECT_EQ(stored[place], values[report.index]) << "record " << report.index;
    }
}

}  // namespace
