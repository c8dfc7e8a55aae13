#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/kafka_provider_impl.h"
#include "support/kafka_provider_harness.h"
#include "support/kafka_test_support.h"
#include "support/loop_runner.h"
#include "test_peers.h"

using kafka_test::make_value;
using string_list = std::vector<std::string>;

namespace {

// The Kafka provider against the real test broker.
class kafka_provider_peer_test : public ::testing::Test, public kafka_test::provider_harness
{
protected:
    static std::map<std::string, std::string> properties(std::map<std::string, std::string> _extra = {})
    {
        std::map<std::string, std::string> result{{"bootstrap.servers", kelvane_test::kafka_bootstrap},
                                                  {"log_level", "3"}};
        for (auto& property : _extra) {
            result[property.first] = property.second;
        }
        return result;
    }

    // What the topic holds, as a multiset of values.
    static std::multiset<std::string> stored_values(const std::string& _topic, int _partitions, std::size_t _count)
    {
        std::multiset<std::string> values;
        for (const auto& record : kafka_test::consume(kelvane_test::kafka_bootstrap, _topic, _partitions, _count)) {
            values.insert(record.value);
        }
        return values;
    }

    // Sends one record and runs the main loop until its report; true when it
    // was confirmed.
    bool deliver_one(orvix::kafka_provider& _provider, std::string _value)
    {
        const auto count = reports().size();
        const auto e = take(std::move(_value));
        EXPECT_EQ(_provider.send(e), orvix::kafka_provider::send_result::sent);
        EXPECT_TRUE(wait_for_reports(count + 1));
        const auto report = reports().back();
        EXPECT_EQ(report.key, e.key);
        EXPECT_EQ(report.record, &e.ev);
        EXPECT_EQ(report.thread, m_main_thread);
        return report.confirmed;
    }
};

TEST_F(kafka_provider_peer_test, confirms_every_record_once_on_the_main_loop_and_delivers_it_byte_for_byte)
{
    const std::string topic = kafka_test::unique_topic("kafka_provider_peer");
    constexpr int partitions = 3;
    kafka_test::create_topic(kelvane_test::kafka_bootstrap, topic, partitions);

    auto provider = make_provider(properties(), topic);
    constexpr std::size_t count = 1000;
    std::map<orvix::id, const orvix::event*> sent;
    std::multiset<std::string> values;
    for (std::size_t i = 0; i < count; ++i) {
        const auto e = take(make_value(i, 280 + i % 40));
        ASSERT_EQ(provider->send(e), orvix::kafka_provider::send_result::sent);
        sent.emplace(e.key, &e.ev);
        values.insert(e.ev.value);
    }
    ASSERT_TRUE(wait_for_reports(count));
    provider.reset();
    kelvane_test::run_for(m_loop->get_io_context(), std::chrono::milliseconds(200));

    const auto reported = reports();
    ASSERT_EQ(reported.size(), count);
    std::set<orvix::id> keys;
    for (const auto& report : reported) {
        EXPECT_TRUE(report.confirmed) << "record " << report.key;
        EXPECT_EQ(report.thread, m_main_thread) << "record " << report.key;
        ASSERT_EQ(sent.count(report.key), 1u) << "record " << report.key;
        EXPECT_EQ(report.record, sent[report.key]) << "record " << report.key;
        keys.insert(report.key);
    }
    EXPECT_EQ(keys.size(), count);
    EXPECT_EQ(stored_values(topic, partitions, count), values);
    EXPECT_EQ(log_lines(), string_list{});
}

// Records above the client's limit are refused by the send itself, for good:
// each is dropped with a line of its own. Records within it but above the
// topic's limit are refused by the broker and reported as failed deliveries,
// which the modes retry (the broker fails a whole batch for one such record);
// a run of those gives one line, and so does its end.
TEST_F(kafka_provider_peer_test, drops_records_above_the_clients_limit_and_logs_a_run_of_failed_deliveries_once)
{
    using result = orvix::kafka_provider::send_result;
    const std::string topic = kafka_test::unique_topic("kafka_provider_peer_limits");
    kafka_test::create_topic(kelvane_test::kafka_bootstrap, topic, 1, {{"max.message.bytes", "1000"}});
    auto provider = make_provider(properties({{"message.max.bytes", "8000"}}), topic);
    const std::string too_large = rd_kafka_err2str(RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
    // Each is reported dropped on the main loop.
    const auto drop = [&]() {
        const auto count = reports().size();
        const auto e = take(std::string(10000, 'r'));
        EXPECT_EQ(provider->send(e), result::sent);
        EXPECT_TRUE(wait_for_reports(count + 1));
        const auto report = reports().back();
        EXPECT_EQ(report.key, e.key);
        EXPECT_TRUE(report.dropped);
        EXPECT_EQ(report.thread, m_main_thread);
        return "&kelvane:main @provider Record " + e.ev.timestamp.to_iso_8601(true, 'T', true)
               + " for " + topic + " dropped, the Kafka client refuses it: " + too_large;
    };

    string_list expected;
    for (int i = 0; i < 2; ++i) {
        expected.push_back(drop());
    }
    EXPECT_TRUE(deliver_one(*provider, make_value(0, 300)));
    EXPECT_FALSE(deliver_one(*provider, std::string(3000, 'd')));
    EXPECT_FALSE(deliver_one(*provider, std::string(3000, 'd')));
    expected.push_back("&kelvane:main @provider Delivery failed: " + too_large);
    EXPECT_TRUE(deliver_one(*provider, make_value(1, 300)));
    expected.push_back("&kelvane:main Delivering successful");
    expected.push_back(drop());
    EXPECT_TRUE(deliver_one(*provider, make_value(2, 300)));
    provider.reset();

    EXPECT_EQ(reports().size(), 8u);
    EXPECT_EQ(log_lines(), expected);
    const std::multiset<std::string> delivered{make_value(0, 300), make_value(1, 300), make_value(2, 300)};
    EXPECT_EQ(stored_values(topic, 1, delivered.size()), delivered);
}

// A topic that the cluster does not know (yet) is a refusal that a retry can
// cure: the refused record is reported as an error, and while the client
// refuses, one send at a time goes to the client and the others are refused
// at once. A run of refusals is logged once, and its end once.
TEST_F(kafka_provider_peer_test, logs_a_run_of_refused_sends_once_and_its_end_once)
{
    using result = orvix::kafka_provider::send_result;
    const std::string missing = kafka_test::unique_topic("kafka_provider_peer_created_later");
    auto provider = make_provider(properties({{"allow.auto.create.topics", "false"},
                                              {"topic.metadata.propagation.max.ms", "10"},
                                              {"topic.metadata.refresh.interval.ms", "100"}}),
                                  missing);
    std::size_t taken = 0;
    const auto send = [&](int _attempt) {
        const auto sent = provider->send(take(make_value(_attempt, 100)));
        taken += sent == result::sent ? 1 : 0;
        return sent;
    };
    // Until the client has learnt that the topic is missing it takes records.
    // Then it refuses them, and while one send at a time goes to the client to
    // learn whether it still does, the sends behind it are refused at once:
    // three back to back find one on its way.
    int refused = 0;
    for (int attempt = 0; attempt < 300 && refused == 0; ++attempt) {
        for (int i = 0; i < 3; ++i) {
            refused += send(attempt * 3 + i) == result::refused ? 1 : 0;
        }
        kelvane_test::run_for(m_loop->get_io_context(), std::chrono::milliseconds(20));
    }
    ASSERT_GT(refused, 0);

    kafka_test::create_topic(kelvane_test::kafka_bootstrap, missing, 1);
    bool confirmed = false;
    for (int attempt = 0; attempt < 300 && !confirmed; ++attempt) {
        send(1000 + attempt);
        kelvane_test::run_for(m_loop->get_io_context(), std::chrono::milliseconds(100));
        const auto all = reports();
        confirmed = std::any_of(all.begin(), all.end(), [](const report& _report) { return _report.confirmed; });
    }
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(send(3000), result::sent);
    ASSERT_TRUE(wait_for_reports(taken));
    EXPECT_TRUE(reports().back().confirmed);
    provider.reset();

    // Exactly one report for each record taken.
    EXPECT_EQ(reports().size(), taken);
    string_list sends;
    for (const auto& line : log_lines()) {
        if (line.find("Send") != std::string::npos) {
            sends.push_back(line);
        }
    }
    EXPECT_EQ(sends, (string_list{std::string("&kelvane:main @provider Send failed: ") + rd_kafka_err2str(RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC),
                                  "&kelvane:main Sending successful"}));
}

TEST_F(kafka_provider_peer_test, waits_for_outstanding_reports_when_destroyed_and_emits_nothing_afterwards)
{
    const std::string topic = kafka_test::unique_topic("kafka_provider_peer_close");
    constexpr int partitions = 2;
    kafka_test::create_topic(kelvane_test::kafka_bootstrap, topic, partitions);

    // Batches wait a while before they leave, so the records are still
    // outstanding when the provider goes.
    auto provider = make_provider(properties({{"linger.ms", "500"}}), topic);
    constexpr std::size_t count = 300;
    std::multiset<std::string> values;
    for (std::size_t i = 0; i < count; ++i) {
        const auto e = take(make_value(i, 300));
        ASSERT_EQ(provider->send(e), orvix::kafka_provider::send_result::sent);
        values.insert(e.ev.value);
    }
    provider.reset();

    kelvane_test::run_for(m_loop->get_io_context(), std::chrono::milliseconds(300));
    EXPECT_EQ(reports().size(), 0u);
    EXPECT_EQ(stored_values(topic, partitions, count), values);
    // One line announces the wait; how many records were still queued then
    // depends on how fast the batches left.
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string start = "&kelvane:main Waiting for ";
    const std::string end = " records to be delivered to topic " + topic + ", at most 300000 ms (message.timeout.ms)";
    EXPECT_EQ(lines[0].compare(0, start.size(), start), 0) << lines[0];
    ASSERT_GT(lines[0].size(), end.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - end.size()), end) << lines[0];
}

}  // namespace
