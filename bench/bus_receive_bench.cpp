// The main thread's cost of receiving bus messages: frames published on a real
// PUB socket over loopback TCP, received by the message stream of an events
// loop and handed to a subscriber callback that only counts them.
//
// Each iteration publishes a chunk of frames while the clock is paused, lets
// them reach the subscriber's queue, then runs the loop until the callback
// has seen them all: the CPU column is the loop thread's time per chunk, and
// the items rate its cost per message at saturation (a full queue). The
// "_paced" variants publish from a second thread while the loop runs, so that
// frames arrive a few at a time, as on a bus at a moderate rate.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <zmq.h>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "core/zmq/message_stream.h"

namespace core = orvix::libs::core;

namespace {

// A position as the locating system publishes it (about 300 bytes).
const std::string position_frame =
    "$pos{\"type\":\"pos\",\"mac\":\"bench-000001\",\"ts\":\"2026-12-17T10:00:00.000Z\",\"x\":12.345,\"y\":67.891,"
    "\"z\":1.2,\"accuracy\":0.35,\"sublocation\":\"sl-bench\",\"trackable\":\"tk-bench\",\"zones\":[\"zone-1\","
    "\"zone-2\"],\"battery\":87,\"speed\":1.25,\"heading\":123.4,\"floor\":2,\"building\":\"b-bench\","
    "\"extra\":{\"rssi\":-61,\"anchors\":4}}";

core::logger& bench_logger()
{
    static core::logger logger("kelvane", "bench");
    return logger;
}

// A bound PUB socket of plain libzmq with no send limit, so that a chunk
// published faster than the connection carries is queued, not dropped.
class publisher
{
public:
    publisher()
        : m_context(zmq_ctx_new())
        , m_socket(zmq_socket(m_context, ZMQ_PUB))
    {
        const int unlimited = 0;
        zmq_setsockopt(m_socket, ZMQ_SNDHWM, &unlimited, sizeof(unlimited));
        zmq_bind(m_socket, "tcp://127.0.0.1:*");
        char endpoint[256] = {};
        std::size_t size = sizeof(endpoint);
        zmq_getsockopt(m_socket, ZMQ_LAST_ENDPOINT, endpoint, &size);
        m_endpoint = endpoint;
    }
    ~publisher()
    {
        const int linger = 0;
        zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_close(m_socket);
        zmq_ctx_term(m_context);
    }

    const std::string& endpoint() const { return m_endpoint; }
    void send(const std::string& _frame) { zmq_send(m_socket, _frame.data(), _frame.size(), 0); }

private:
    void* m_context;
    void* m_socket;
    std::string m_endpoint;
};

struct receiving_loop
{
    explicit receiving_loop(bool _raw, const std::string& _endpoint)
        : m_core(core::core::create(bench_logger()))
        , m_loop(m_core->create_events_loop("bench loop"))
        , m_stream(_raw ? m_loop->create_zmq_raw_message_stream(_endpoint)
                        : m_loop->create_zmq_message_stream(_endpoint))
    {
        // The connector's channels, so that matching walks a realistic map.
        const auto count = [this](boost::string_view _text) {
            benchmark::DoNotOptimize(_text.data());
            ++m_received;
        };
        m_positions = m_stream->subscribe("$pos", count);
        m_events = m_stream->subscribe(_raw ? "#event" : "event", count);
        m_notify = m_stream->subscribe(_raw ? "#notify" : "notify", count);
    }

    // Runs the loop until the callbacks have seen the given total.
    void run_until(std::size_t _total)
    {
        auto& io_context = m_loop->get_io_context();
        while (m_received < _total) {
            if (io_context.stopped()) {
                io_context.restart();
            }
            io_context.run_one_for(std::chrono::milliseconds(10));
        }
    }

    core::core::ptr m_core;
    core::events_loop::ptr m_loop;
    core::message_stream::ptr m_stream;
    core::message_stream::subscription::ptr m_positions;
    core::message_stream::subscription::ptr m_events;
    core::message_stream::subscription::ptr m_notify;
    std::size_t m_received = 0;
};

// Publishes until the subscription is in place at the publisher.
void wait_for_subscription(publisher& _publisher, receiving_loop& _loop)
{
    while (_loop.m_received == 0) {
        _publisher.send(position_frame);
        auto& io_context = _loop.m_loop->get_io_context();
        io_context.restart();
        io_context.run_for(std::chrono::milliseconds(20));
    }
    // Let stragglers arrive and be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto& io_context = _loop.m_loop->get_io_context();
    io_context.restart();
    io_context.poll();
}

void queued_chunk(benchmark::State& _state, bool _raw)
{
    const auto chunk = static_cast<std::size_t>(_state.range(0));
    publisher pub;
    receiving_loop loop(_raw, pub.endpoint());
    wait_for_subscription(pub, loop);
    for (auto _ : _state) {
        _state.PauseTiming();
        const std::size_t target = loop.m_received + chunk;
        for (std::size_t i = 0; i < chunk; ++i) {
            pub.send(position_frame);
        }
        // Time for the chunk to cross the connection into the subscriber's
        // queue (a few MB over loopback).
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + chunk / 1000));
        _state.ResumeTiming();
        loop.run_until(target);
    }
    _state.SetItemsProcessed(static_cast<int64_t>(_state.iterations() * chunk));
}

// Frames sent `_burst` at a time with a pause after each burst: a burst of 1
// wakes the loop for nearly every frame.
void paced(benchmark::State& _state, bool _raw, std::size_t _burst, std::chrono::microseconds _pause)
{
    const auto chunk = static_cast<std::size_t>(_state.range(0));
    publisher pub;
    receiving_loop loop(_raw, pub.endpoint());
    wait_for_subscription(pub, loop);
    for (auto _ : _state) {
        const std::size_t target = loop.m_received + chunk;
        std::thread sender([&pub, chunk, _burst, _pause]() {
            for (std::size_t i = 0; i < chunk; ++i) {
                pub.send(position_frame);
                if (i % _burst == _burst - 1) {
                    // Spins: a sleep this short would last far longer.
                    const auto until = std::chrono::steady_clock::now() + _pause;
                    while (std::chrono::steady_clock::now() < until) {
                    }
                }
            }
        });
        loop.run_until(target);
        sender.join();
    }
    _state.SetItemsProcessed(static_cast<int64_t>(_state.iterations() * chunk));
}

void raw_stream_queued(benchmark::State& _state) { queued_chunk(_state, true); }
void json_stream_queued(benchmark::State& _state) { queued_chunk(_state, false); }
// About 100,000 frames a second, 100 at a time.
void json_stream_paced(benchmark::State& _state) { paced(_state, false, 100, std::chrono::microseconds(1000)); }
// About 30,000 frames a second, one at a time.
void json_stream_one_by_one(benchmark::State& _state) { paced(_state, false, 1, std::chrono::microseconds(30)); }

BENCHMARK(raw_stream_queued)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(json_stream_queued)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(json_stream_paced)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(json_stream_one_by_one)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
