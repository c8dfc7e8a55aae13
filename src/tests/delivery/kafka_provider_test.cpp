#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kafka_client/error.h"
#include "delivery/kafka_provider_impl.h"
#include "support/kafka_provider_harness.h"
#include "support/kafka_test_support.h"
#include "support/loop_runner.h"

using kafka_test::make_value;
using kafka_test::mock_cluster;
using string_list = std::vector<std::string>;

namespace {

const std::string topic = "positions";

// The Kafka provider against librdkafka's mock cluster, where the broker can be
// taken away and brought back.
class kafka_provider_test : public ::testing::Test, public kafka_test::provider_harness
{
protected:
    kafka_provider_test() { m_cluster.create_topic(topic, 1); }

    // Reconnects are quick so that a broker that comes back is found at once.
    std::map<std::string, std::string> properties(std::map<std::string, std::string> _extra = {}) const
    {
        std::map<std::string, std::string> result{{"bootstrap.servers", m_cluster.bootstraps()},
                                                  {"reconnect.backoff.ms", "20"},
                                                  {"reconnect.backoff.max.ms", "200"},
                                                  {"log_level", "3"}};
        for (auto& property : _extra) {
            result[property.first] = property.second;
        }
        return result;
    }

    // Every report ran on the main loop's thread and names a record that was sent.
    void expect_reported_on_the_main_loop(const std::vector<orvix::event_in_processing>& _sent)
    {
        std::map<orvix::id, const orvix::event*> sent;
        for (const auto& e : _sent) {
            sent.emplace(e.key, &e.ev);
        }
        for (const auto& report : reports()) {
            EXPECT_EQ(report.thread, m_main_thread) << "record " << report.key;
            ASSERT_EQ(sent.count(report.key), 1u) << "record " << report.key;
            EXPECT_EQ(report.record, sent[report.key]) << "record " << report.key;
        }
    }

    // Sends _count records of _size bytes, runs the loop's queued tasks once
    // (the one that hands the sends over), and waits, without running the
    // loop again, until the broker holds them all and their reports have had
    // time to reach the provider: they then wait on the loop, all together.
    void send_while_the_loop_waits(orvix::kafka_provider& _provider, std::size_t _count, std::size_t _size,
                                   std::vector<orvix::event_in_processing>& _sent)
    {
        for (std::size_t i = 0; i < _count; ++i) {
            _sent.push_back(take(make_value(i, _size)));
            ASSERT_EQ(orvix::kafka_provider::send_result::sent, _provider.send(_sent.back()));
        }
        m_loop->get_io_context().restart();
        m_loop->get_io_context().poll();
        ASSERT_EQ(kafka_test::consume(m_cluster.bootstraps(), topic, 1, _sent.size()).size(), _sent.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    mock_cluster m_cluster;
};

std::string failed_delivery_line(rd_kafka_resp_err_t _code)
{
    return std::string("&kelvane:main @provider Delivery failed: ") + rd_kafka_err2str(_code);
}

const std::string sending_successful = "&kelvane:main Sending successful";
const std::string delivering_successful = "&kelvane:main Delivering successful";

TEST_F(kafka_provider_test, confirms_each_delivered_record_once_on_the_main_loop_and_logs_nothing)
{
    auto provider = make_provider(properties(), topic);
    std::vector<orvix::event_in_processing> sent;
    // The second round is sent once the first one's reports are served, on
    // what they leave for reuse.
    for (std::size_t round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < 20; ++i) {
            sent.push_back(take(make_value(round * 20 + i, 300)));
            ASSERT_EQ(orvix::kafka_provider::send_result::sent, provider->send(sent.back()));
        }
        ASSERT_TRUE(wait_for_reports(sent.size()));
    }
    provider.reset();
    kelvane_test::run_for(m_loop->get_io_context(), std::chrono::milliseconds(200));

    ASSERT_EQ(reports().size(), sent.size());
    std::set<orvix::id> keys;
    for (const auto& report : reports()) {
        EXPECT_TRUE(report.confirmed) << "record " << report.key;
        keys.insert(report.key);
    }
    EXPECT_EQ(keys.size(), sent.size());
    expect_reported_on_the_main_loop(sent);
    EXPECT_EQ(log_lines(), string_list{});
}

// A record above message.max.bytes would be refused however often it was
// sent: it is reported dropped, on the main loop and in its place among the
// records around it, with one line naming it, and it neither starts nor ends a
// run of failed sends.
TEST_F(kafka_provider_test, drops_a_record_that_the_client_refuses_for_good_with_one_line_each)
{
    auto provider = make_provider(properties({{"message.max.bytes", "1000"}}), topic);
    const std::string too_large(2000, 'x');
    const std::vector<bool> fits{false, false, true, false, true};
    std::vector<orvix::event_in_processing> sent;
    std::set<orvix::id> too_large_keys;
    string_list expected_lines;
    for (bool small : fits) {
        sent.push_back(take(small ? make_value(sent.size(), 300) : too_large));
        const auto& e = sent.back();
        ASSERT_EQ(provider->send(e), orvix::kafka_provider::send_result::sent);
        if (!small) {
            too_large_keys.insert(e.key);
            expected_lines.push_back("&kelvane:main @provider Record " + e.ev.timestamp.to_iso_8601(true, 'T', true)
                                     + " for " + topic + " dropped, the Kafka client refuses it: "
                                     + rd_kafka_err2str(RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE));
        }
    }
    ASSERT_TRUE(wait_for_reports(sent.size()));
    provider.reset();
    kelvane_test::run_for(m_loop->get_io_context(), std::chrono::milliseconds(200));

    // One report each: a drop for each record too large, a confirm for the others.
    ASSERT_EQ(reports().size(), sent.size());
    for (const auto& report : reports()) {
        const bool too_large_record = too_large_keys.count(report.key) == 1;
        EXPECT_EQ(report.dropped, too_large_record) << "record " << report.key;
        EXPECT_EQ(report.confirmed, !too_large_record) << "record " << report.key;
    }
    expect_reported_on_the_main_loop(sent);
    EXPECT_EQ(log_lines(), expected_lines);
}

TEST_F(kafka_provider_test, reports_failed_deliveries_on_the_main_loop_and_logs_a_run_of_them_once)
{
    m_cluster.set_down();
    auto provider = make_provider(properties({{"message.timeout.ms", "1000"}}), topic);
    std::vector<orvix::event_in_processing> sent;
    for (std::size_t i = 0; i < 3; ++i) {
        sent.push_back(take(make_value(i, 300)));
        ASSERT_EQ(orvix::kafka_provider::send_result::sent, provider->send(sent.back()));
    }
    ASSERT_TRUE(wait_for_reports(sent.size()));
    for (const auto& report : reports()) {
        EXPECT_FALSE(report.confirmed) << "record " << report.key;
    }

    // Back again: records time out until the producer has reconnected, and
    // each of those failures belongs to the same run.
    m_cluster.set_up();
    bool confirmed = false;
    for (int attempt = 0; attempt < 30 && !confirmed; ++attempt) {
        sent.push_back(take(make_value(sent.size(), 300)));
        ASSERT_EQ(orvix::kafka_provider::send_result::sent, provider->send(sent.back()));
        ASSERT_TRUE(wait_for_reports(sent.size()));
        confirmed = reports().back().confirmed;
    }
    ASSERT_TRUE(confirmed);
    sent.push_back(take(make_value(sent.size(), 300)));
    ASSERT_EQ(orvix::kafka_provider::send_result::sent, provider->send(sent.back()));
    ASSERT_TRUE(wait_for_reports(sent.size()));
    EXPECT_TRUE(reports().back().confirmed);
    provider.reset();

    ASSERT_EQ(reports().size(), sent.size());
    expect_reported_on_the_main_loop(sent);
    EXPECT_EQ(log_lines(), (string_list{failed_delivery_line(RD_KAFKA_RESP_ERR__MSG_TIMED_OUT), delivering_successful}));
}

TEST_F(kafka_provider_test, delivers_what_was_sent_while_the_broker_was_away)
{
    m_cluster.set_down();
    auto provider = make_provider(properties(), topic);
    std::vector<orvix::event_in_processing> sent;
    for (std::size_t i = 0; i < 10; ++i) {
        sent.push_back(take(make_value(i, 300)));
        ASSERT_EQ(orvix::kafka_provider::send_result::sent, provider->send(sent.back()));
    }
    kelvane_test::run_for(m_loop->get_io_context(), std::chrono::seconds(1));
    EXPECT_EQ(reports().size(), 0u);

    m_cluster.set_up();
    ASSERT_TRUE(wait_for_reports(sent.size()));
    for (const auto& report : reports()) {
        EXPECT_TRUE(report.confirmed) << "record " << report.key;
    }
    expect_reported_on_the_main_loop(sent);

    std::multiset<std::string> expected, stored;
    for (const auto& e : sent) {
        expected.insert(e.ev.value);
    }
    for (const auto& record : kafka_test::consume(m_cluster.bootstraps(), topic, 1, sent.size())) {
        stored.insert(record.value);
    }
    EXPECT_EQ(stored, expected);
    provider.reset();
    EXPECT_EQ(log_lines(), string_list{});
}

// A provider that is destroyed with its records' reports queued on the main
// loop, or still outstanding, emits nothing once it is gone: the loop may run
// the queued tasks after the records' storages have gone too.
TEST_F(kafka_provider_test, discards_the_reports_that_the_main_loop_runs_after_the_provider_is_gone)
{
    auto provider = make_provider(properties(), topic);
    std::vector<orvix::event_in_processing> sent;
    ASSERT_NO_FATAL_FAILURE(send_while_the_loop_waits(*provider, 10, 300, sent));
    provider.reset();

    kelvane_test::run_for(m_loop->get_io_context(), std::chrono::milliseconds(300));
    EXPECT_EQ(reports().size(), 0u);
    EXPECT_EQ(log_lines(), string_list{});
}

// The reports that gather while the main loop is busy are served together, in
// the order of the client's callbacks; a slot that throws (the loop logs it
// and goes on) does not lose the reports behind it.
TEST_F(kafka_provider_test, serves_the_reports_gathered_in_order_and_goes_on_after_a_slot_that_throws)
{
    auto provider = make_provider(properties(), topic);
    std::size_t confirms = 0;
    provider->do_on_confirm([&confirms](orvix::event_in_processing) {
        if (++confirms == 10) {
            throw std::runtime_error("a slot failed");
        }
    });
    std::vector<orvix::event_in_processing> sent;
    ASSERT_NO_FATAL_FAILURE(send_while_the_loop_waits(*provider, 50, 300, sent));

    int thrown = 0;
    for (int attempt = 0; attempt < 3 && reports().size() < sent.size(); ++attempt) {
        try {
            wait_for_reports(sent.size());
        } catch (const std::runtime_error&) {
            ++thrown;
        }
    }
    provider.reset();

    EXPECT_EQ(thrown, 1);
    ASSERT_EQ(reports().size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(reports()[i].confirmed);
        EXPECT_EQ(reports()[i].key, sent[i].key) << "report " << i;
    }
    expect_reported_on_the_main_loop(sent);
}

// Thousands of reports come at once after a broker hiccup: they are served in
// parts, and the loop's other handlers (the bus) run between the parts.
TEST_F(kafka_provider_test, a_burst_of_reports_lets_the_other_handlers_of_the_loop_run_between_its_parts)
{
    auto provider = make_provider(properties(), topic);
    std::vector<orvix::event_in_processing> sent;
    ASSERT_NO_FATAL_FAILURE(send_while_the_loop_waits(*provider, 3000, 100, sent));
    std::size_t served_before = sent.size();
    m_loop->post([&]() { served_before = reports().size(); });

    ASSERT_TRUE(wait_for_reports(sent.size()));
    provider.reset();

    EXPECT_GT(served_before, 0u);
    EXPECT_LT(served_before, sent.size());
    ASSERT_EQ(reports().size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(reports()[i].key, sent[i].key) << "report " << i;
    }
}

TEST_F(kafka_provider_test, waits_when_destroyed_until_the_outstanding_records_are_delivered)
{
    m_cluster.set_down();
    auto provider = make_provider(properties(), topic);
    std::vector<orvix::event_in_processing> sent;
    for (std::size_t i = 0; i < 10; ++i) {
        sent.push_back(take(make_value(i, 300)));
        ASSERT_EQ(orvix::kafka_provider::send_result::sent, provider->send(sent.back()));
    }
    // The broker comes back while the destructor already waits.
    std::thread comeback([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        m_cluster.set_up();
    });
    provider.reset();
    comeback.join();

    // Every record reached the broker from the storage's copy of its text.
    std::multiset<std::string> expected, stored;
    for (const auto& e : sent) {
        expected.insert(e.ev.value);
    }
    for (const auto& record : kafka_test::consume(m_cluster.bootstraps(), topic, 1, sent.size())) {
        stored.insert(record.value);
    }
    EXPECT_EQ(stored, expected);

    kelvane_test::run_for(m_loop->get_io_context(), std::chrono::milliseconds(300));
    EXPECT_EQ(reports().size(), 0u);
    // The wait is announced, with the client's default limit.
    EXPECT_EQ(log_lines(), string_list{"&kelvane:main Waiting for 10 records to be delivered to topic positions, "
                                       "at most 300000 ms (message.timeout.ms)"});
}

TEST_F(kafka_provider_test, logs_the_failed_deliveries_of_its_final_flush_but_emits_nothing)
{
    m_cluster.set_down();
    auto provider = make_provider(properties({{"message.timeout.ms", "1000"}}), topic);
    for (std::size_t i = 0; i < 5; ++i) {
        ASSERT_EQ(orvix::kafka_provider::send_result::sent, provider->send(take(make_value(i, 300))));
    }
    provider.reset();  // waits until the records time out

    kelvane_test::run_for(m_loop->get_io_context(), std::chrono::milliseconds(300));
    EXPECT_EQ(reports().size(), 0u);
    EXPECT_EQ(log_lines(), (string_list{"&kelvane:main Waiting for 5 records to be delivered to topic positions, "
                                        "at most 1000 ms (message.timeout.ms)",
                                        failed_delivery_line(RD_KAFKA_RESP_ERR__MSG_TIMED_OUT)}));
}

TEST_F(kafka_provider_test, leaves_the_constructor_with_the_clients_refusal)
{
    try {
        make_provider(properties({{"no.such.property", "1"}}), topic);
        FAIL() << "a property that librdkafka does not know was accepted";
    } catch (const orvix::kafka_client::exception& e) {
        EXPECT_NE(std::string(e.what()).find("no.such.property"), std::string::npos) << e.what();
    }
}

}  // namespace
