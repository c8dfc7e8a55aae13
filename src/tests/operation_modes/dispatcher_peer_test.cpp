// The dispatcher over the real Kafka provider (real broker) and the real
// persistent storage (real Redis), with the database data manager over a
// table in memory: a recovery at start-up delivers the missed records oldest
// first, then the live ones, and leaves the last delivered timestamp in Redis.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/logger.h"
#include "core/redis/context.h"
#include "core/redis/reply.h"
#include "recovery/db_data_manager_impl.h"
#include "operation_modes/dispatcher_impl.h"
#include "delivery/event_storage_impl.h"
#include "delivery/kafka_provider_impl.h"
#include "checkpoint/persistent_storage_impl.h"
#include "support/kafka_test_support.h"
#include "support/loop_runner.h"
#include "support/modes_harness.h"
#include "test_peers.h"

namespace {

namespace core = orvix::libs::core;
namespace redis = core::redis;
using modes_test::at;
using modes_test::pipeline;
using strings = std::vector<std::string>;

std::string t(const std::string& _time)
{
    return "2024-05-01T" + _time + "Z";
}

class dispatcher_peer_test : public ::testing::Test
{
protected:
    static constexpr std::size_t page = 4;

    void SetUp() override
    {
        auto handle = m_loop->create_redis_context("127.0.0.1", kelvane_test::redis_port, "", 12);
        boost::optional<std::unique_ptr<redis::context>> result;
        bool done = false;
        handle->set_callback([&](boost::optional<std::unique_ptr<redis::context>> _result) {
            result = std::move(_result);
            done = true;
        });
        ASSERT_TRUE(kelvane_test::run_until(m_loop->get_io_context(), [&] { return done; }, std::chrono::seconds(20)));
        ASSERT_TRUE(result && *result) << "no Redis context";
        m_redis = std::move(*result);
        m_topic = kafka_test::unique_topic("dispatcher_peer");
        kafka_test::create_topic(kelvane_test::kafka_bootstrap, m_topic, partitions());
    }

    void TearDown() override
    {
        m_dispatcher.reset();
        m_persistent.reset();
        m_kafka.reset();
        if (m_redis) {
            m_redis->del(key())->execute();
        }
    }

    std::string key() const { return "kafka:" + m_topic; }

    // Runs the loop until Redis holds the value: a move forward of the stored
    // timestamp is written a little later than the confirm that made it.
    void expect_stored(const std::string& _value)
    {
        const auto stored = [this] {
            const auto reply = m_redis->get(key())->execute();
            return reply.get_type() == redis::reply_type::STRING ? reply.to_string() : std::string("(none)");
        };
        kelvane_test::run_until(m_loop->get_io_context(), [&] { return stored() == _value; }, std::chrono::seconds(5));
        EXPECT_EQ(stored(), _value);
    }
    virtual int partitions() const { return 1; }

    // The pipeline's parts after the table and Redis have been prepared, in
    // the application's order.
    // _before_dispatcher runs once the Kafka provider exists, so that its
    // slots run before the modes' own.
    void build(std::map<std::string, std::string> _properties = {}, const std::function<void()>& _before_dispatcher = {})
    {
        _properties["bootstrap.servers"] = kelvane_test::kafka_bootstrap;
        _properties["log_level"] = "3";
        m_kafka = std::make_unique<orvix::kafka_provider_impl>(_properties, m_topic, *m_loop, m_logger);
        m_confirms = m_kafka->do_on_confirm([this](orvix::event_in_processing) { ++m_confirmed; });
        m_errors = m_kafka->do_on_error([this](orvix::event_in_processing) { ++m_failed; });
        m_persistent = std::make_unique<orvix::persistent_storage_impl>(m_topic, *m_redis, m_logger);
        if (_before_dispatcher) {
            _before_dispatcher();
        }
        // The records here are stamped at the test's own instants, around a
        // clock that stands still: the bound of the record delay is kept out
        // of their way, as in the modes' tests.
        m_dispatcher = std::make_unique<orvix::dispatcher_impl>(*m_persistent, m_live, *m_kafka, m_manager, m_timers,
                                                                m_logger, -std::chrono::hours(1));
    }

    core::logger m_logger{"kelvane", "main"};
    core::core::ptr m_core = core::core::create(m_logger);
    core::events_loop::ptr m_loop = m_core->create_events_loop("main loop");
    std::unique_ptr<redis::context> m_redis;
    std::string m_topic;
    modes_test::scaled_timers m_timers{m_loop->get_timers(), pipeline::timer_divisor};
    orvix::event_storage_impl m_live{100, m_logger};
    orvix::event_storage_impl m_db_storage{page * 3, m_logger};
    modes_test::table_reader m_reader{*m_loop, page};
    orvix::db_data_manager_impl m_manager{m_reader, m_db_storage, m_timers, m_logger, -std::chrono::hours(1)};
    std::unique_ptr<orvix::kafka_provider_impl> m_kafka;
    core::scoped_connection m_confirms;
    core::scoped_connection m_errors;
    int m_confirmed = 0;
    int m_failed = 0;
    std::unique_ptr<orvix::persistent_storage_impl> m_persistent;
    std::unique_ptr<orvix::dispatcher_impl> m_dispatcher;
};

TEST_F(dispatcher_peer_test, a_recovery_delivers_the_missed_records_oldest_first_then_the_live_ones)
{
    m_redis->set(key(), t("09:59:50.000"))->execute();
    const strings table{"09:59:40.000", "09:59:50.000", "09:59:53.000", "09:59:51.000", "09:59:52.000",
                        "09:59:55.000", "09:59:54.000", "09:59:56.000", "09:59:57.000", "09:59:58.000",
                        "10:00:04.999", "10:00:05.000", "10:00:06.000"};
    for (const auto& time : table) {
        m_reader.add(orvix::event{at(t(time)), pipeline::value_of(t(time), "db")});
    }
    m_timers.set_now(at(t("10:00:00.000")));  // the merge timestamp is 10:00:05
    build();

    // Live records of the initial wait; the oldest is read from the database.
    for (const char* time : {"10:00:01.000", "10:00:05.000", "10:00:06.000"}) {
        ASSERT_TRUE(m_live.insert(orvix::event{at(t(time)), pipeline::value_of(t(time), "live")}));
    }

    // The last delivered instant is read again: it may hold records that were
    // not delivered.
    const strings expected{
        pipeline::value_of(t("09:59:50.000"), "db"),   pipeline::value_of(t("09:59:51.000"), "db"),
        pipeline::value_of(t("09:59:52.000"), "db"),   pipeline::value_of(t("09:59:53.000"), "db"),
        pipeline::value_of(t("09:59:54.000"), "db"),   pipeline::value_of(t("09:59:55.000"), "db"),
        pipeline::value_of(t("09:59:56.000"), "db"),   pipeline::value_of(t("09:59:57.000"), "db"),
        pipeline::value_of(t("09:59:58.000"), "db"),   pipeline::value_of(t("10:00:04.999"), "db"),
        pipeline::value_of(t("10:00:05.000"), "live"), pipeline::value_of(t("10:00:06.000"), "live"),
    };
    ASSERT_TRUE(kelvane_test::run_until(
        m_loop->get_io_context(), [&] { return m_confirmed == static_cast<int>(expected.size()) && m_live.get_size() == 0; },
        std::chrono::seconds(120)));
    EXPECT_EQ(m_failed, 0);

    strings stored;
    for (const auto& record : kafka_test::consume(kelvane_test::kafka_bootstrap, m_topic, 1, expected.size() + 1,
                                                  std::chrono::seconds(5))) {
        stored.push_back(record.value);
    }
    EXPECT_EQ(stored, expected);
    expect_stored(t("10:00:06.000"));
    EXPECT_EQ(m_persistent->get_last_timestamp(), at(t("10:00:06.000")));

    // Back in normal operation: a new record goes out at once and its
    // timestamp lands in Redis.
    ASSERT_TRUE(m_live.insert(orvix::event{at(t("10:00:07.000")), pipeline::value_of(t("10:00:07.000"), "live")}));
    ASSERT_TRUE(kelvane_test::run_until(
        m_loop->get_io_context(), [&] { return m_confirmed == static_cast<int>(expected.size()) + 1; },
        std::chrono::seconds(60)));
    expect_stored(t("10:00:07.000"));
}

// Normal operation on a topic of three partitions: confirms come back in any
// order. After every confirm, a restart from the stored timestamp (that instant
// included) would read again every record that is not confirmed yet.
class dispatcher_partitions_peer_test : public dispatcher_peer_test
{
protected:
    int partitions() const override { return 3; }
};

TEST_F(dispatcher_partitions_peer_test, the_stored_timestamp_never_passes_a_record_that_is_not_confirmed)
{
    std::map<std::int64_t, bool> confirmed;  // by timestamp (milliseconds), one record each
    std::size_t out_of_order = 0;
    std::int64_t newest_confirmed = 0;
    std::vector<std::string> violations;
    // Every record older than the stored timestamp is confirmed already.
    const auto check = [&]() {
        const auto stored = m_persistent->get_last_timestamp();
        if (!stored) {
            return;
        }
        for (auto it = confirmed.begin(); it != confirmed.end() && it->first < stored->get_time_since_epoch().count();
             ++it) {
            if (!it->second) {
                violations.push_back("stored " + stored->to_iso_8601(true, 'T', true) + " passes "
                                     + std::to_string(it->first));
                return;
            }
        }
    };
    core::scoped_connection checking;
    // Small batches that linger a little, each record to a partition of its
    // own choosing (the client otherwise sends records without a key to one
    // partition for a while, and a request then holds one partition's batch),
    // so that the partitions' reports interleave. The check runs before the
    // mode handles each confirm, that is on the state that the previous one
    // left.
    build({{"linger.ms", "5"}, {"batch.num.messages", "20"}, {"sticky.partitioning.linger.ms", "0"}}, [&]() {
        checking = m_kafka->do_on_confirm([&](orvix::event_in_processing _event) {
            check();
            const auto ms = _event.ev.timestamp.get_time_since_epoch().count();
            confirmed[ms] = true;
            if (ms < newest_confirmed) {
                ++out_of_order;
            }
            newest_confirmed = std::max(newest_confirmed, ms);
        });
    });

    constexpr int count = 3000;
    const auto first = m_timers.current_timestamp() - std::chrono::minutes(10);
    for (int i = 0; i < count; ++i) {
        const auto time = first + std::chrono::milliseconds(i);
        confirmed.emplace(time.get_time_since_epoch().count(), false);
        ASSERT_TRUE(m_live.insert(orvix::event{time, std::string(200, 'p') + std::to_string(i)}));
        // Below the storage's critical level: normal operation throughout.
        if (m_live.get_size() >= 60) {
            ASSERT_TRUE(kelvane_test::run_until(
                m_loop->get_io_context(), [&] { return m_live.get_size() < 30; }, std::chrono::seconds(60)));
        }
    }
    ASSERT_TRUE(kelvane_test::run_until(
        m_loop->get_io_context(), [&] { return m_confirmed == count; }, std::chrono::seconds(120)));

    check();
    EXPECT_EQ(m_failed, 0);
    EXPECT_EQ(violations, std::vector<std::string>{});
    expect_stored((first + std::chrono::milliseconds(count - 1)).to_iso_8601(true, 'T', true));
    EXPECT_EQ(m_persistent->get_last_timestamp(), first + std::chrono::milliseconds(count - 1));
    // Otherwise the test has shown nothing.
    EXPECT_GT(out_of_order, 0u) << "the three partitions' confirms came back in timestamp order";
}

}  // namespace
