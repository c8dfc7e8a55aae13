/*
 * Checks the producer's contract against a mock cluster that a test can take down and bring up
 * again, to hold records back, let them time out or let them through. Records are sent with
 * callbacks from a delivery_log, and the tests then look at which records were reported, how
 * often, on which thread and with what outcome. As send() keeps only a view of the value, the
 * strings must outlive their reports, so the tests build them outside the sending call. The last
 * tests need no cluster: they compare how properties are refused.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <ostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kafka_client/producer.h"
#include "support/kafka_test_support.h"

namespace kc = orvix::kafka_client;
using kafka_test::delivery_log;
using kafka_test::make_value;
using kafka_test::mock_cluster;

namespace {

constexpr int partitions = 3;
const std::string topic = "positions";

// GoogleTest builds a new fixture for each test, so each starts with its own cluster and an empty
// topic. Producers are locals of the test bodies and are gone before m_cluster is destroyed.
class kafka_client_producer_test : public ::testing::Test
{
protected:
    kafka_client_producer_test() { m_cluster.create_topic(topic, partitions); }

    // Properties against the mock cluster; reconnects are quick so that a
    // broker that comes back is found at once.
    kc::properties properties(kc::properties _extra = {}) const
    {
        kc::properties result{{"bootstrap.servers", m_cluster.bootstraps()},
                              {"reconnect.backoff.ms", "20"},
                              {"reconnect.backoff.max.ms", "200"},
                              {"log_level", "3"}};
        // Assigned through operator[], so an extra property replaces a default of the same name;
        // insert() would keep the default.
        for (auto& property : _extra) {
            result[property.first] = property.second;
        }
        return result;
    }

    // Sends one record and waits for its report.
    kc::error deliver_one(kc::producer& _producer, const std::string& _value)
    {
        delivery_log log;
        // The value is not copied, but a temporary string passed as _value lives until this
        // function returns, and that is after the wait for its report.
        _producer.send({topic, _value}, log.callback_for(0));
        EXPECT_TRUE(log.wait_for(1));
        // If the wait timed out with no report, at() throws instead of reading past the end.
        return log.reports().at(0).result;
    }

    mock_cluster m_cluster;
};

// The number of entries shows a missing record, the count of each a repeated one. Reports for 0, 0
// and 1 when three are expected give two entries and fail at the first check. That check leaves
// only this function, not the calling test.
void expect_each_reported_once(const delivery_log& _log, std::size_t _count)
{
    const auto counts = _log.counts();
    ASSERT_EQ(counts.size(), _count);
    for (const auto& count : counts) {
        EXPECT_EQ(count.second, 1) << "record " << count.first;
    }
}

// Sends records 0 to _senders * _per_sender - 1 from _senders threads at once,
// each a run of _per_sender, and waits for the threads.
void send_from_threads(std::size_t _senders, std::size_t _per_sender, const std::function<void(std::size_t)>& _send)
{
    std::vector<std::thread> threads;
    for (std::size_t s = 0; s < _senders; ++s) {
        // s is captured by value because the loop goes on changing it while the thread runs. The
        // rest may be captured by reference, since the threads are joined before this function
        // returns.
        threads.emplace_back([&, s] {
            // With 250 records per sender, sender 1 takes the indexes 250 to 499. The runs do not
            // overlap, so each index is sent once.
            for (std::size_t i = s * _per_sender; i < (s + 1) * _per_sender; ++i) {
                _send(i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST_F(kafka_client_producer_test, reports_every_record_once_on_the_polling_thread_and_delivers_its_bytes)
{
    constexpr std::size_t senders = 4;
    constexpr std::size_t per_sender = 250;
    constexpr std::size_t total = senders * per_sender;
    // Filled completely before the first send: the threads then only read it, and no string moves
    // while librdkafka still refers to its bytes.
    std::vector<std::string> values;
    for (std::size_t i = 0; i < total; ++i) {
        // The size argument runs from 40 to 339 and starts again at record 300.
        values.push_back(make_value(i, 40 + i % 300));
    }

    delivery_log log;
    auto producer = kc::create_producer(properties());
    // Starts with the test's own thread, so that a report served there would be noticed too.
    std::set<std::thread::id> sending_threads{std::this_thread::get_id()};
    std::mutex ids_mutex;
    send_from_threads(senders, per_sender, [&](std::size_t _index) {
        {
            // The lock covers only the set. It is released before send(), so that the sends
            // themselves really run side by side.
            std::lock_guard<std::mutex> lock(ids_mutex);
            sending_threads.insert(std::this_thread::get_id());
        }
        producer->send({topic, values[_index]}, log.callback_for(_index));
    });
    // Waiting before close() matters: reports still open at that point would be served by the
    // closing thread and break the check for a single reporting thread.
    ASSERT_TRUE(log.wait_for(total));
    producer->close();

    expect_each_reported_once(log, total);
    const auto reports = log.reports();
    std::set<std::thread::id> reporting_threads;
    for (const auto& report : reports) {
        reporting_threads.insert(report.thread);
        EXPECT_FALSE(report.result) << report.result.message();
        EXPECT_EQ(report.result.code(), 0);
        EXPECT_EQ(report.metadata.topic, topic);
        EXPECT_GE(report.metadata.partition, 0);
        EXPECT_LT(report.metadata.partition, partitions);
        EXPECT_GE(report.metadata.offset, 0);
    }
    // An assertion that ends the test, because the next line dereferences begin() and needs a set
    // that is not empty.
    ASSERT_EQ(reporting_threads.size(), 1u) << "one polling thread serves every report";
    EXPECT_EQ(sending_threads.count(*reporting_threads.begin()), 0u) << "reports run on no sending thread";

    // What the broker holds at each reported place is exactly what was sent.
    const auto consumed = kafka_test::consume(m_cluster.bootstraps(), topic, partitions, total);
    ASSERT_EQ(consumed.size(), total);
    std::map<std::pair<std::int32_t, std::int64_t>, std::string> stored;
    for (const auto& record : consumed) {
        // Offsets count within one partition, so only the pair of partition and offset names a
        // place.
        stored[{record.partition, record.offset}] = record.value;
    }
    for (const auto& report : reports) {
        const auto place = std::make_pair(report.metadata.partition, report.metadata.offset);
        EXPECT_EQ(stored[place], values[report.index]) << "record " << report.index;
    }
}

// Records for several topics, interleaved and sent from several threads at
// once: each lands in its own topic, and its report names that topic.
TEST_F(kafka_client_producer_test, records_for_several_topics_each_reach_their_own_topic)
{
    const std::vector<std::string> topics{topic, "events", "alerts"};
    // Starts at 1, as the fixture has already created topics[0].
    for (std::size_t t = 1; t < topics.size(); ++t) {
        m_cluster.create_topic(topics[t], partitions);
    }
    constexpr std::size_t senders = 3;
    constexpr std::size_t per_sender = 90;
    constexpr std::size_t total = senders * per_sender;
    std::vector<std::string> values;
    for (std::size_t i = 0; i < total; ++i) {
        values.push_back(make_value(i, 40 + i % 100));
    }

    delivery_log log;
    auto producer = kc::create_producer(properties());
    // The topic follows from the index modulo 3, so neighbouring records go to different topics
    // and each thread uses all three. The threads thereby compete for the producer's list of topic
    // handles, which grows on the first record of each name.
    send_from_threads(senders, per_sender, [&](std::size_t _index) {
        producer->send({topics[_index % topics.size()], values[_index]}, log.callback_for(_index));
    });
    ASSERT_TRUE(log.wait_for(total));
    producer->close();

    expect_each_reported_once(log, total);
    for (const auto& report : log.reports()) {
        EXPECT_FALSE(report.result) << report.result.message();
        EXPECT_EQ(report.metadata.topic, topics[report.index % topics.size()]) << "record " << report.index;
    }
    for (std::size_t t = 0; t < topics.size(); ++t) {
        // A multiset, since records spread over several partitions come back in no fixed overall
        // order, while a duplicate must still count.
        std::multiset<std::string> expected;
        // For t = 1 this takes the records 1, 4, 7 and so on up to 268, which makes 90 of the 270.
        for (std::size_t i = t; i < total; i += topics.size()) {
            expected.insert(values[i]);
        }
        std::multiset<std::string> held;
        for (const auto& record : kafka_test::consume(m_cluster.bootstraps(), topics[t], partitions, expected.size())) {
            held.insert(record.value);
        }
        EXPECT_EQ(held, expected) << "topic " << topics[t];
    }
}

// Rounds of records, each sent once the reports of the one before have run:
// every report still reaches its own record's callback, and a callback that
// has run is released at once, with what it holds, not kept until its
// holder is used again.
TEST_F(kafka_client_producer_test, each_report_runs_its_own_callback_which_is_released_after_it_has_run)
{
    // Several rounds are needed to reach the reuse: the first finds no spare holders, while later
    // ones can take those that the polling thread has handed back.
    constexpr std::size_t rounds = 5;
    constexpr std::size_t per_round = 50;
    auto producer = kc::create_producer(properties());
    delivery_log log;
    // Each callback still alive holds one copy, so use_count() tells how many callbacks have not
    // been released. The value itself does not matter.
    auto held = std::make_shared<int>(0);
    std::vector<std::string> values;
    for (std::size_t round = 0; round < rounds; ++round) {
        for (std::size_t i = round * per_round; i < (round + 1) * per_round; ++i) {
            // The vector may grow while earlier records of the round are under way. Growing moves
            // the strings, and a string too long for in-place storage keeps its heap buffer when
            // moved, so the views already sent stay valid.
            values.push_back(make_value(i, 100));
            auto callback = log.callback_for(i);
            producer->send({topic, values.back()},
                           [callback, held](const kc::record_metadata& _metadata, const kc::error& _error) {
                               callback(_metadata, _error);
                           });
        }
        ASSERT_TRUE(log.wait_for((round + 1) * per_round));
        // The last callback of the round may still be on its way out.
        for (int i = 0; i < 100 && held.use_count() > 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A count of 1 is the test's own pointer. If on_delivery() did not empty a holder before
        // keeping it for reuse, the count would stay higher.
        EXPECT_EQ(held.use_count(), 1) << "callbacks of round " << round << " still held";
    }
    producer->close();
    expect_each_reported_once(log, rounds * per_round);
    for (const auto& report : log.reports()) {
        EXPECT_FALSE(report.result) << report.result.message();
    }
}

TEST_F(kafka_client_producer_test, reads_the_value_from_the_callers_buffer_until_it_is_delivered)
{
    // With the only broker away from the start the record cannot leave before
    // it comes back; the bytes it then carries are those in the caller's buffer
    // at that time, not those at the send: the buffer must outlive the report.
    m_cluster.set_down();
    auto producer = kc::create_producer(properties());
    std::string buffer(300, 'a');
    delivery_log log;
    producer->send({topic, buffer}, log.callback_for(0));
    // Overwrites the bytes in place. The buffer must keep its address, since that is what
    // librdkafka holds.
    std::memset(&buffer[0], 'b', buffer.size());
    m_cluster.set_up();

    ASSERT_TRUE(log.wait_for(1));
    const auto report = log.reports().at(0);
    ASSERT_FALSE(report.result) << report.result.message();
    const auto consumed = kafka_test::consume(m_cluster.bootstraps(), topic, partitions, 1);
    ASSERT_EQ(consumed.size(), 1u);
    // Had send() copied the value, the broker would hold the letters 'a' from the time of the
    // send.
    EXPECT_EQ(consumed[0].value, std::string(300, 'b'));
    EXPECT_EQ(consumed[0].partition, report.metadata.partition);
    EXPECT_EQ(consumed[0].offset, report.metadata.offset);
}

TEST_F(kafka_client_producer_test, reports_failed_deliveries_while_the_broker_is_down)
{
    m_cluster.set_down();
    // Without the short limit the records would wait for librdkafka's default of five minutes
    // before they are reported as failed.
    auto producer = kc::create_producer(properties({{"message.timeout.ms", "1000"}}));
    constexpr std::size_t count = 5;
    std::vector<std::string> values;
    delivery_log log;
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(make_value(i, 100));
    }
    // A loop of its own, after the vector has its final size, so that no push_back can move a
    // string that has been sent.
    for (std::size_t i = 0; i < count; ++i) {
        producer->send({topic, values[i]}, log.callback_for(i));
    }
    ASSERT_TRUE(log.wait_for(count));
    producer->close();

    expect_each_reported_once(log, count);
    for (const auto& report : log.reports()) {
        EXPECT_TRUE(report.result);
        EXPECT_EQ(report.result.code(), RD_KAFKA_RESP_ERR__MSG_TIMED_OUT);
        EXPECT_EQ(report.result.message(), rd_kafka_err2str(RD_KAFKA_RESP_ERR__MSG_TIMED_OUT));
        EXPECT_EQ(report.metadata.topic, topic);
        // The reports were waited for before close(), so the polling thread must have served them.
        EXPECT_NE(report.thread, std::this_thread::get_id());
    }
}

TEST_F(kafka_client_producer_test, a_prepared_topic_is_asked_for_in_the_background)
{
    // With the cluster down the request waits for its whole time-out on the
    // polling thread: neither the caller nor a later close() waits for it
    // longer than that.
    m_cluster.set_down();
    auto producer = kc::create_producer(properties({{"message.timeout.ms", "1000"}}));
    const auto started = std::chrono::steady_clock::now();
    producer->prepare(topic);
    // The second name stands behind the first in the polling thread's work. It shows that close()
    // does not have to sit through a time-out for each name, because the thread looks at m_polling
    // between topics.
    producer->prepare("not-" + topic);
    // The bound is half of the 1000 ms that one metadata request may take, so a prepare() that
    // waited for the answer would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    producer->close();
    // close() joins the polling thread, which may first have to finish one request of up to 1000
    // ms. The rest of the five seconds is slack for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // After a close it does nothing.
    producer->prepare(topic);

    // Up again: a prepared topic takes its records as any other.
    m_cluster.set_up();
    auto second = kc::create_producer(properties());
    second->prepare(topic);
    EXPECT_FALSE(deliver_one(*second, make_value(1, 100)));
    second->close();
}

TEST_F(kafka_client_producer_test, delivers_what_was_sent_while_the_broker_was_away)
{
    auto producer = kc::create_producer(properties());
    // One delivered record first, so that the producer has a connection and knows the topic before
    // the broker goes away.
    ASSERT_FALSE(deliver_one(*producer, "before"));

    m_cluster.set_down();
    constexpr std::size_t count = 20;
    std::vector<std::string> values;
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(make_value(i, 200));
    }
    delivery_log log;
    for (std::size_t i = 0; i < count; ++i) {
        producer->send({topic, values[i]}, log.callback_for(i));
    }
    // Long enough for the producer to lose its connection and fail to reconnect.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Neither successes nor failures may have come in: the delivery limit is still the default
    // five minutes, far longer than this pause.
    EXPECT_EQ(log.size(), 0u);
    m_cluster.set_up();
    ASSERT_TRUE(log.wait_for(count));
    producer->close();

    expect_each_reported_once(log, count);
    for (const auto& report : log.reports()) {
        EXPECT_FALSE(report.result) << report.result.message();
    }
}

// One scripted run of broker answers, and the outcome that the record's single report must then
// show.
struct request_error_case
{
    // Also becomes the suffix of the test's name, where GoogleTest allows only letters, digits and
    // underscores.
    const char* name;
    std::vector<rd_kafka_resp_err_t> errors;  // answers to the next produce requests
    // What is left after the client's own retries: errors that it retried with success do not
    // appear, and the report then carries no error.
    rd_kafka_resp_err_t reported;
};

// GoogleTest finds this by the argument's type and prints the name in its messages, where it would
// otherwise dump the struct's bytes.
void PrintTo(const request_error_case& _case, std::ostream* _os)
{
    *_os << _case.name;
}

class kafka_client_request_error_test : public kafka_client_producer_test, public ::testing::WithParamInterface<request_error_case>
{
};

TEST_P(kafka_client_request_error_test, reports_the_outcome_of_refused_produce_requests)
{
    const auto& param = GetParam();
    // A short back-off, so that the retried case does not wait long between attempts.
    auto producer = kc::create_producer(properties({{"retry.backoff.ms", "10"}}));
    ASSERT_FALSE(deliver_one(*producer, "before"));  // the topic's leader is known now

    constexpr int16_t produce_api_key = 0;
    // The mock cluster answers one produce request with each error in turn, then works as usual:
    // with two errors the third attempt is accepted. They are pushed only after the first record
    // has been delivered, or that record's request would use one up.
    rd_kafka_mock_push_request_errors_array(m_cluster.get(), produce_api_key, param.errors.size(),
                                            param.errors.data());
    const kc::error result = deliver_one(*producer, "the record");
    EXPECT_EQ(result.code(), param.reported);
    // Holds for success too: the default error's "Success" has to match librdkafka's text for code
    // 0.
    EXPECT_EQ(result.message(), rd_kafka_err2str(param.reported));
    EXPECT_EQ(static_cast<bool>(result), param.reported != RD_KAFKA_RESP_ERR_NO_ERROR);
}

// One error that the client retries by itself and one that it reports at once.
INSTANTIATE_TEST_SUITE_P(
    cases, kafka_client_request_error_test,
    ::testing::Values(
        request_error_case{"retried_until_accepted",
                           {RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS},
                           RD_KAFKA_RESP_ERR_NO_ERROR},
        request_error_case{"permanent", {RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED},
                           RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED}),
    [](const ::testing::TestParamInfo<request_error_case>& _info) { return _info.param.name; });

// A record larger than allowed, and one for a topic name longer than librdkafka
// takes: refused for good at once, with no report, and the producer goes on.
TEST_F(kafka_client_producer_test, refuses_a_record_larger_than_allowed_or_for_a_refused_topic_name_with_no_report)
{
    struct row
    {
        const char* what;
        std::string topic;
        std::string value;
        rd_kafka_resp_err_t code;
    };
    // The two rows are refused at different points of send(): the long name by find_topic(),
    // before the send is counted, and the large value by rd_kafka_producev(), after which the
    // outstanding count is taken back. Here 2000 bytes meet a limit of 1000.
    const row rows[] = {
        {"larger than allowed", topic, std::string(2000, 'x'), RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE},
        {"topic name too long", std::string(600, 't'), "fits", RD_KAFKA_RESP_ERR__INVALID_ARG},
    };
    for (const auto& r : rows) {
        auto producer = kc::create_producer(properties({{"message.max.bytes", "1000"}}));
        delivery_log log;
        try {
            producer->send({r.topic, r.value}, log.callback_for(0));
            // Records the failure without leaving the test, so that the other row still runs.
            ADD_FAILURE() << r.what << ": the record was accepted";
        } catch (const kc::exception& e) {
            EXPECT_EQ(e.get_error().code(), r.code) << r.what;
            EXPECT_STREQ(e.what(), rd_kafka_err2str(r.code)) << r.what;
            EXPECT_TRUE(e.get_error().is_permanent_refusal()) << r.what;
        }
        // The producer goes on working.
        const std::string fits(100, 'y');
        // Sent as index 1, so that its report cannot be mistaken for one of the refused record 0.
        producer->send({topic, fits}, log.callback_for(1));
        // No wait is needed before the checks: close() returns only when the accepted record has
        // had its report.
        producer->close();
        ASSERT_EQ(log.size(), 1u) << r.what;
        EXPECT_EQ(log.reports()[0].index, 1u) << r.what;
        EXPECT_FALSE(log.reports()[0].result) << r.what;
    }
}

// Only a refusal that no retry can cure may cost the caller its record.
TEST(kafka_client_error_test, only_an_oversized_record_or_an_invalid_argument_is_refused_for_good)
{
    // The false rows include errors that need someone to act, such as a missing authorisation: the
    // same record may pass once that is done, so it must not be given up.
    const std::vector<std::pair<rd_kafka_resp_err_t, bool>> cases{
        {RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE, true},
        {RD_KAFKA_RESP_ERR__INVALID_ARG, true},
        {RD_KAFKA_RESP_ERR_NO_ERROR, false},
        {RD_KAFKA_RESP_ERR__QUEUE_FULL, false},
        {RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC, false},
        {RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION, false},
        {RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, false},
        {RD_KAFKA_RESP_ERR__MSG_TIMED_OUT, false},
        {RD_KAFKA_RESP_ERR__STATE, false},
        {RD_KAFKA_RESP_ERR__FATAL, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kc::error(c.first, rd_kafka_err2str(c.first)).is_permanent_refusal(), c.second)
            << rd_kafka_err2name(c.first);
    }
}

TEST_F(kafka_client_producer_test, waits_for_room_while_the_local_queue_is_full)
{
    // One record at a time: each send can only return once the previous record
    // has had its report, which frees its place.
    auto producer = kc::create_producer(properties({{"queue.buffering.max.messages", "1"}}));
    constexpr std::size_t count = 10;
    std::vector<std::string> values;
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(make_value(i, 50));
    }
    delivery_log log;
    std::vector<std::uint64_t> returned;
    for (std::size_t i = 0; i < count; ++i) {
        producer->send({topic, values[i]}, log.callback_for(i));
        // Stamped after send() has returned, for the comparison with the reports' sequence numbers
        // below.
        returned.push_back(log.stamp());
    }
    ASSERT_TRUE(log.wait_for(count));
    producer->close();

    expect_each_reported_once(log, count);
    std::map<std::size_t, std::uint64_t> reported;
    for (const auto& report : log.reports()) {
        EXPECT_FALSE(report.result) << report.result.message();
        reported[report.index] = report.sequence;
    }
    // Starts at 1, since record 0 finds the queue empty and has nothing to wait for. Send 1 must
    // return after report 0, send 2 after report 1, and so on.
    for (std::size_t i = 1; i < count; ++i) {
        EXPECT_LT(reported[i - 1], returned[i]) << "send " << i << " returned before record " << i - 1
                                                << " left the queue";
    }
}

TEST_F(kafka_client_producer_test, refuses_instead_of_waiting_forever_when_a_callback_sends_to_its_full_queue)
{
    auto producer = kc::create_producer(properties({{"queue.buffering.max.messages", "1"}}));
    const std::string first = "first";
    const std::string second = "second";
    // Written on the polling thread and read on the test's thread.
    std::atomic<int> refused_code{0};
    std::promise<void> done;
    // While this callback runs, t_serving names the producer, so the inner send() leaves out
    // RD_KAFKA_MSG_F_BLOCK. With that flag the polling thread would wait for room that only its
    // own return can make.
    producer->send({topic, first}, [&](const kc::record_metadata&, const kc::error&) {
        try {
            // The first record still holds the only place until this returns.
            producer->send({topic, second}, {});
        } catch (const kc::exception& e) {
            refused_code = e.get_error().code();
        }
        // Comes after the catch block, so the code is already stored when the test's wait ends.
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(kafka_test::generous_timeout), std::future_status::ready);
    // Joins the polling thread, so the callback has finished with the promise before that is
    // destroyed at the end of the test.
    producer->close();
    EXPECT_EQ(refused_code.load(), RD_KAFKA_RESP_ERR__QUEUE_FULL);
}

TEST_F(kafka_client_producer_test, runs_the_reports_of_outstanding_records_on_the_closing_thread)
{
    m_cluster.set_down();
    auto producer = kc::create_producer(properties());
    constexpr std::size_t count = 10;
    std::vector<std::string> values;
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(make_value(i, 100));
    }
    delivery_log log;
    for (std::size_t i = 0; i < count; ++i) {
        producer->send({topic, values[i]}, log.callback_for(i));
    }
    // The count is exact because nothing can leave it yet: the broker is away and no record comes
    // near its time limit.
    EXPECT_EQ(producer->outstanding(), count);
    // librdkafka's default: five minutes.
    EXPECT_EQ(producer->delivery_timeout(), std::chrono::minutes(5));
    // The broker comes back while close() is already waiting for the reports.
    std::thread comeback([this] {
        // The pause lets close() stop the polling thread first. If the broker returned at once,
        // that thread could still serve some reports, and the check of the thread ids would fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        m_cluster.set_up();
    });
    producer->close();
    comeback.join();

    expect_each_reported_once(log, count);
    for (const auto& report : log.reports()) {
        EXPECT_FALSE(report.result) << report.result.message();
        // After joining the polling thread, close() calls rd_kafka_flush() itself, which runs the
        // callbacks on the calling thread.
        EXPECT_EQ(report.thread, std::this_thread::get_id());
    }

    try {
        // Uses an index that no earlier record has, so that a report for it would show up as an
        // extra one.
        producer->send({topic, values[0]}, log.callback_for(count));
        FAIL() << "a closed producer accepted a record";
    } catch (const kc::exception& e) {
        EXPECT_EQ(e.get_error().code(), RD_KAFKA_RESP_ERR__STATE);
    }
    producer->close();  // a second close does nothing
    EXPECT_EQ(producer->outstanding(), 0u);
    // The destructor calls close() once more. It finds the closed state and returns, so the log
    // must not grow.
    producer.reset();
    EXPECT_EQ(log.size(), count);
}

TEST_F(kafka_client_producer_test, tells_the_delivery_timeout_it_was_given)
{
    // Passed as a client property although it belongs to a topic: librdkafka keeps it in the
    // default topic configuration, where read_delivery_timeout() looks it up.
    auto producer = kc::create_producer(properties({{"message.timeout.ms", "1500"}}));
    EXPECT_EQ(producer->delivery_timeout(), std::chrono::milliseconds(1500));
    EXPECT_EQ(producer->outstanding(), 0u);
}

TEST_F(kafka_client_producer_test, refuses_a_close_from_its_own_delivery_callback)
{
    auto producer = kc::create_producer(properties());
    std::promise<int> code;
    const std::string value = "value";
    producer->send({topic, value}, [&](const kc::record_metadata&, const kc::error&) {
        try {
            // Refused before the lock is taken or the state changed, so the producer stays open
            // and the destructor can close it later. Carried out here, the call would make the
            // polling thread join itself.
            producer->close();
            // Reached only if close() returned. The test then fails on the code 0 instead of
            // waiting for the whole time-out.
            code.set_value(0);
        } catch (const kc::exception& e) {
            code.set_value(e.get_error().code());
        }
    });
    // May come after the callback has run: the promise keeps its value until the future is asked
    // for.
    auto future = code.get_future();
    ASSERT_EQ(future.wait_for(kafka_test::generous_timeout), std::future_status::ready);
    EXPECT_EQ(future.get(), RD_KAFKA_RESP_ERR__STATE);
}

// librdkafka's own text for a property that it refuses.
std::string conf_error_text(const std::string& _key, const std::string& _value)
{
    // Starts empty and stays so when librdkafka accepts the property, which the caller checks
    // before it compares texts.
    char text[512] = "";
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, _key.c_str(), _value.c_str(), text, sizeof text);
    rd_kafka_conf_destroy(conf);
    return text;
}

TEST(kafka_client_properties_test, refuses_a_property_with_librdkafkas_text)
{
    // Three kinds of refusal: an unknown name, a word outside the allowed set and a number below
    // the range.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"no.such.property", "1"}, {"acks", "banana"}, {"message.timeout.ms", "-5"}};
    for (const auto& property : refused) {
        SCOPED_TRACE(property.first);
        const std::string expected = conf_error_text(property.first, property.second);
        ASSERT_FALSE(expected.empty());
        try {
            // No broker is needed at the address, since rd_kafka_conf_set() refuses the property
            // before a client exists.
            kc::create_producer({{"bootstrap.servers", "127.0.0.1:1"}, property});
            ADD_FAILURE() << "the property was accepted";
        } catch (const kc::exception& e) {
            EXPECT_EQ(e.what(), expected);
            EXPECT_EQ(e.get_error().code(), RD_KAFKA_RESP_ERR__INVALID_ARG);
        }
    }
}

TEST(kafka_client_properties_test, refuses_reports_of_errors_only)
{
    try {
        kc::create_producer({{"bootstrap.servers", "127.0.0.1:1"}, {"delivery.report.only.error", "true"}});
        FAIL() << "accepted";
    } catch (const kc::exception& e) {
        // The text is the producer's own, as librdkafka itself accepts this setting. Only the
        // property's name is looked for, so the wording may change.
        EXPECT_NE(std::string(e.what()).find("delivery.report.only.error"), std::string::npos);
    }
}

// check_properties() refuses exactly what create_producer() refuses, with the
// same text: its own settings, settings that conflict, files it cannot read.
TEST(kafka_client_properties_test, check_refuses_what_the_producer_refuses)
{
    // The first three are refused while the configuration is built, the last two only by
    // rd_kafka_new(), which sees the settings together: idempotence needs acks from all replicas,
    // and the certificate file has to be read. A check that stopped at the single properties would
    // miss those two.
    const std::vector<kc::properties> refused{
        {{"no.such.property", "1"}},
        {{"acks", "banana"}},
        {{"delivery.report.only.error", "true"}},
        {{"enable.idempotence", "true"}, {"acks", "1"}},
        {{"security.protocol", "ssl"}, {"ssl.ca.location", "/no/such/dir/ca.pem"}},
    };
    // Taken by value, because the address is added to each set.
    for (auto properties : refused) {
        properties.emplace("bootstrap.servers", "127.0.0.1:1");
        SCOPED_TRACE(properties.rbegin()->first);
        std::string expected;
        try {
            kc::create_producer(properties);
            ADD_FAILURE() << "the producer accepted the properties";
            // Without a refusal there is no text to compare the check with.
            continue;
        } catch (const kc::exception& e) {
            expected = e.what();
        }
        try {
            kc::check_properties(properties);
            ADD_FAILURE() << "the check accepted the properties";
        } catch (const kc::exception& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
    // Passes with no broker listening, since creating a client does not wait for a connection.
    EXPECT_NO_THROW(kc::check_properties({{"bootstrap.servers", "127.0.0.1:1"}, {"acks", "all"}}));
    // Even an empty set is accepted: librdkafka creates a client without any broker address.
    EXPECT_NO_THROW(kc::check_properties({}));
}

}  // namespace
