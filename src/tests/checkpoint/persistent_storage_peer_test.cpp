// The persistent storage of the last delivered timestamp against the real
// Redis server (database 12).
#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/exception.h"
#include "core/logger.h"
#include "core/redis/context.h"
#include "checkpoint/checkpoint.h"
#include "checkpoint/persistent_storage_impl.h"
#include "test_peers.h"
#include "support/log_collector.h"
#include "support/own_redis.h"

namespace {

using orvix::persistent_storage_impl;
using orvix::libs::core::timestamp;
namespace redis = orvix::libs::core::redis;
using namespace std::chrono_literals;

class persistent_storage_peer_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_logger.connect(m_collector.endpoint());
        ASSERT_NE(next_record().find("Connected to socket"), std::string::npos);

        auto handle = m_loop->create_redis_context("127.0.0.1", kelvane_test::redis_port, "", 12);
        boost::optional<std::unique_ptr<redis::context>> result;
        bool done = false;
        handle->set_callback([&](boost::optional<std::unique_ptr<redis::context>> _result) {
            result = std::move(_result);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            m_loop->get_io_context().restart();
            m_loop->get_io_context().run_one_for(50ms);
        }
        ASSERT_TRUE(result && *result) << "no Redis context";
        m_redis = std::move(*result);
        for (const std::string& topic : { m_topic, m_positions, m_events }) {
            m_redis->del("kafka:" + topic)->execute();
        }
    }

    void TearDown() override
    {
        if (m_redis) {
            for (const std::string& topic : { m_topic, m_positions, m_events }) {
                m_redis->del("kafka:" + topic)->execute();
            }
        }
    }

    std::string next_record() { return m_collector.receive(); }

    // The server closes the blocking connection of the context (the
    // asynchronous one asks it to): the test's own connection, no other.
    void kill_blocking_connection()
    {
        const auto id = m_redis->create_command({ "CLIENT", "ID" })->execute().to_long_long();
        auto killer = m_redis->create_command({ "CLIENT", "KILL", "ID", std::to_string(id) });
        auto handle = killer->execute_async();
        bool killed = false;
        handle->set_callback([&killed](redis::reply) { killed = true; });
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!killed && std::chrono::steady_clock::now() < deadline) {
            m_loop->get_io_context().restart();
            m_loop->get_io_context().run_one_for(50ms);
        }
        ASSERT_TRUE(killed);
    }

    // A context on a server of the test's own.
    std::unique_ptr<redis::context> connect(int _port)
    {
        auto handle = m_loop->create_redis_context("127.0.0.1", _port, "", 12);
        boost::optional<std::unique_ptr<redis::context>> result;
        handle->set_callback(
            [&](boost::optional<std::unique_ptr<redis::context>> _result) { result = std::move(_result); });
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!result && std::chrono::steady_clock::now() < deadline) {
            m_loop->get_io_context().restart();
            m_loop->get_io_context().run_one_for(50ms);
        }
        return result && *result ? std::move(*result) : nullptr;
    }

    // The stored text of a key, or "<nil>".
    std::string stored(const std::string& _key)
    {
        const auto answer = m_redis->get(_key)->execute();
        return answer.get_type() == redis::reply_type::NIL ? "<nil>" : answer.to_string();
    }

    // ctest runs every case in a process of its own, several at once: each
    // uses topics (and so Redis keys) of its own.
    const std::string m_topic{ "storage-test-" + std::to_string(::getpid()) };
    const std::string m_positions{ "positions-" + std::to_string(::getpid()) };
    const std::string m_events{ "events-" + std::to_string(::getpid()) };
    kelvane_test::log_collector m_collector;
    orvix::libs::core::logger m_logger{ "kelvane", "test" };
    orvix::libs::core::core::ptr m_core = orvix::libs::core::core::create(m_logger);
    orvix::libs::core::events_loop::ptr m_loop = m_core->create_events_loop("main loop");
    std::unique_ptr<redis::context> m_redis;
};

TEST_F(persistent_storage_peer_test, reads_the_stored_timestamp_once_at_construction)
{
    struct stored_case
    {
        const char* value;  // nullptr: the key is missing
        boost::optional<timestamp> expected;
        bool logs_error;
    };
    const std::vector<stored_case> cases{
        { nullptr, boost::none, false },
        { "1970-01-01T00:01:05.789Z", timestamp(std::chrono::milliseconds(65789)), false },
        // Any text the timestamp parser accepts is a valid value.
        { "2024-05-01 12:34:56", timestamp(std::chrono::milliseconds(1714566896000)), false },
        { "not a timestamp", boost::none, true },
        { "", boost::none, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "<missing>");
        if (c.value) {
            m_redis->set("kafka:" + m_topic, c.value)->execute();
        } else {
            m_redis->del("kafka:" + m_topic)->execute();
        }
        persistent_storage_impl storage(m_topic, *m_redis, m_logger);
        EXPECT_EQ(storage.get_last_timestamp(), c.expected);
        if (c.logs_error) {
            const std::string record = next_record();
            const std::string line =
                "Error: invalid timestamp in redis! Key: 'kafka:" + m_topic + "', value: " + c.value;
            EXPECT_EQ(record.substr(record.size() - std::min(record.size(), line.size())), line) << record;
        }
    }

    // Nothing was logged for the valid and the missing values: the next
    // record is the marker.
    m_logger.info("marker");
    EXPECT_NE(next_record().find("marker"), std::string::npos);
}

TEST_F(persistent_storage_peer_test, key_of_another_type_fails_the_construction)
{
    m_redis->create_command({ "RPUSH", "kafka:" + m_topic, "x" })->execute();
    try {
        persistent_storage_impl storage(m_topic, *m_redis, m_logger);
        ADD_FAILURE() << "no exception";
    } catch (const orvix::libs::core::exception& e) {
        EXPECT_EQ(e.get_string_error().rfind("Command: GET, error: WRONGTYPE", 0), 0u) << e.get_string_error();
    }
}

TEST_F(persistent_storage_peer_test, set_writes_the_text_form_and_the_cache_answers_reads)
{
    persistent_storage_impl storage(m_topic, *m_redis, m_logger);
    EXPECT_FALSE(storage.get_last_timestamp());

    const timestamp delivered(std::chrono::milliseconds(1714566896007));
    storage.set_last_timestamp(delivered);
    EXPECT_EQ(stored("kafka:" + m_topic), "2024-05-01T12:34:56.007Z");
    EXPECT_EQ(storage.get_last_timestamp(), delivered);

    // Redis is not read again: a change behind the storage's back is not seen.
    m_redis->set("kafka:" + m_topic, "2030-01-01T00:00:00.000Z")->execute();
    EXPECT_EQ(storage.get_last_timestamp(), delivered);

    // An older timestamp is written as well: the callers decide what to keep.
    const timestamp older(std::chrono::milliseconds(1000));
    storage.set_last_timestamp(older);
    EXPECT_EQ(stored("kafka:" + m_topic), "1970-01-01T00:00:01.000Z");

    // A new storage reads what the last one wrote.
    persistent_storage_impl reread(m_topic, *m_redis, m_logger);
    EXPECT_EQ(reread.get_last_timestamp(), older);
}

TEST_F(persistent_storage_peer_test, topics_use_their_own_keys)
{
    persistent_storage_impl positions(m_positions, *m_redis, m_logger);
    persistent_storage_impl events(m_events, *m_redis, m_logger);
    positions.set_last_timestamp(timestamp(std::chrono::milliseconds(1000)));
    EXPECT_EQ(stored("kafka:" + m_positions), "1970-01-01T00:00:01.000Z");
    EXPECT_EQ(stored("kafka:" + m_events), "<nil>");
    events.set_last_timestamp(timestamp(std::chrono::milliseconds(2000)));
    EXPECT_EQ(stored("kafka:" + m_positions), "1970-01-01T00:00:01.000Z");
    EXPECT_EQ(stored("kafka:" + m_events), "1970-01-01T00:00:02.000Z");
}

TEST_F(persistent_storage_peer_test, failed_write_throws_and_keeps_the_new_timestamp_cached)
{
    persistent_storage_impl storage(m_topic, *m_redis, m_logger);
    kill_blocking_connection();

    const timestamp delivered(std::chrono::milliseconds(5000));
    EXPECT_TRUE(storage.is_saved());
    EXPECT_THROW(storage.set_last_timestamp(delivered), orvix::libs::core::exception);
    EXPECT_EQ(storage.get_last_timestamp(), delivered);
    EXPECT_FALSE(storage.is_saved());
    m_redis.reset();
}

TEST_F(persistent_storage_peer_test, a_restarted_server_gets_every_checkpoint_back_on_the_first_write_that_reconnects)
{
    kelvane_test::own_redis server;
    auto handle = m_loop->create_redis_context("127.0.0.1", server.port(), "", 12);
    boost::optional<std::unique_ptr<redis::context>> result;
    handle->set_callback([&](boost::optional<std::unique_ptr<redis::context>> _result) { result = std::move(_result); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!result && std::chrono::steady_clock::now() < deadline) {
        m_loop->get_io_context().restart();
        m_loop->get_io_context().run_one_for(50ms);
    }
    ASSERT_TRUE(result && *result) << "no Redis context";
    redis::context& own = **result;

    persistent_storage_impl positions("positions", own, m_logger);
    persistent_storage_impl events("events", own, m_logger);
    positions.set_last_timestamp(timestamp(std::chrono::milliseconds(1000)));
    events.set_last_timestamp(timestamp(std::chrono::milliseconds(2000)));

    // A server without persistence comes back empty; the first write after it
    // finds the connection gone.
    server.restart();
    EXPECT_THROW(positions.set_last_timestamp(timestamp(std::chrono::milliseconds(3000))),
                 orvix::libs::core::exception);
    const auto lost_at = std::chrono::steady_clock::now();
    // Until the retry period has passed, writes fail at once.
    EXPECT_THROW(events.set_last_timestamp(timestamp(std::chrono::milliseconds(4000))),
                 orvix::libs::core::exception);
    EXPECT_FALSE(events.is_saved());

    // The next write reopens the connection, and each storage writes its
    // current timestamp at once: the events' one too, which nobody set since.
    std::this_thread::sleep_until(lost_at + 5s + 100ms);
    positions.set_last_timestamp(timestamp(std::chrono::milliseconds(5000)));
    EXPECT_EQ(own.get("kafka:positions")->execute().to_string(), "1970-01-01T00:00:05.000Z");
    EXPECT_EQ(own.get("kafka:events")->execute().to_string(), "1970-01-01T00:00:04.000Z");
    EXPECT_TRUE(events.is_saved());
    EXPECT_TRUE(positions.is_saved());
}

// The write at a stop does not wait for the Redis client's back-off: it
// opens a lost connection at once, and a connection that died unnoticed (the
// server closed it since the last command) is replaced by a new one.
TEST_F(persistent_storage_peer_test, a_stop_stores_its_value_over_a_new_connection_within_the_back_off)
{
    for (const bool noticed : { true, false }) {
        SCOPED_TRACE(noticed ? "the loss was noticed" : "the loss was not noticed");
        persistent_storage_impl storage(m_topic, *m_redis, m_logger);
        storage.set_last_timestamp(timestamp(std::chrono::milliseconds(1000)));
        kill_blocking_connection();
        if (noticed) {
            EXPECT_THROW(storage.set_last_timestamp(timestamp(std::chrono::milliseconds(2000))),
                         orvix::libs::core::exception);
            // Within the back-off: a command fails without trying to reconnect.
            EXPECT_THROW(m_redis->get("kafka:" + m_topic)->execute(), orvix::libs::core::exception);
        }

        EXPECT_TRUE(storage.save_at_stop(timestamp(std::chrono::milliseconds(3000))));
        EXPECT_TRUE(storage.is_saved());
        EXPECT_EQ(stored("kafka:" + m_topic), "1970-01-01T00:00:03.000Z");
    }
    m_logger.info("marker");
    for (const auto& line : m_collector.receive_until("marker")) {
        EXPECT_EQ(line.find("Cannot store"), std::string::npos) << line;
    }
}

// A Redis that does not answer, or is gone, costs the stop no more than the
// time-outs; the value that could not be stored is logged with its key, for
// an operator to set it by hand, although the checkpoint has already logged
// a failed write of this run.
TEST_F(persistent_storage_peer_test, a_stop_that_cannot_store_its_value_returns_within_the_time_outs_and_logs_it)
{
    for (const bool frozen : { true, false }) {
        SCOPED_TRACE(frozen ? "a frozen server" : "a stopped server");
        auto server = std::make_unique<kelvane_test::own_redis>();
        auto own = connect(server->port());
        ASSERT_TRUE(own) << "no Redis context";
        persistent_storage_impl storage("positions", *own, m_logger);
        storage.set_last_timestamp(timestamp(std::chrono::milliseconds(10000)));
        auto stop = std::make_unique<orvix::checkpoint>(storage, m_loop->get_timers(), m_logger, 2s);

        if (frozen) {
            server->freeze();
        } else {
            server.reset();
        }
        // A move back: its write fails, and the checkpoint says so.
        stop->hold_at(timestamp(std::chrono::milliseconds(5000)));
        stop->update(boost::none);
        EXPECT_FALSE(storage.is_saved());

        const auto began = std::chrono::steady_clock::now();
        stop.reset();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        std::cout << (frozen ? "frozen" : "stopped") << " server: the stop's write gave up after " << took.count()
                  << " ms" << std::endl;
        // Two attempts, each at most a connect, AUTH or SELECT and the SET.
        EXPECT_LT(took, 1200ms);
        EXPECT_FALSE(storage.is_saved());

        m_logger.info("marker");
        const auto lines = m_collector.receive_until("marker");
        const auto count = [&lines](const std::string& _text) {
            return std::count_if(lines.begin(), lines.end(), [&_text](const std::string& _line) {
                return _line.find(_text) != std::string::npos;
            });
        };
        EXPECT_EQ(count("Cannot store the last delivered timestamp 1970-01-01"), 1);
        const std::string at_stop = "set it by hand! Key: 'kafka:positions', value: 1970-01-01T00:00:05.000Z";
        EXPECT_EQ(count(at_stop), 1);
        for (const auto& line : lines) {
            if (line.find(at_stop) != std::string::npos) {
                EXPECT_EQ(line.size() - line.find(at_stop), at_stop.size()) << line;
            }
        }
        if (server) {
            server->thaw();
        }
    }
}

}  // namespace
