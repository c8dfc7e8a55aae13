// Cost of one log record to the thread that writes it: a debug record with one
// time argument, as every position writes twice, with the debug socket
// connected to a collector that reads everything on its own thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include "core/logger.h"
#include "core/timestamp.h"
#include "thread_cpu_time.h"

namespace {

using orvix::libs::core::logger;
using orvix::libs::core::timestamp;

// A PULL socket on a free loopback port, drained on its own thread.
class draining_collector
{
public:
    draining_collector()
        : m_socket(m_context, zmq::socket_type::pull)
    {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.set(zmq::sockopt::rcvtimeo, 100);
        m_socket.bind("tcp://127.0.0.1:*");
        m_endpoint = m_socket.get(zmq::sockopt::last_endpoint);
        m_thread = std::thread([this]() {
            zmq::message_t message;
            while (!m_stop.load()) {
                if (m_socket.recv(message)) {
                    m_received.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }

    ~draining_collector()
    {
        m_stop.store(true);
        m_thread.join();
    }

    const std::string& endpoint() const { return m_endpoint; }
    std::int64_t received() const { return m_received.load(); }

private:
    zmq::context_t m_context;
    zmq::socket_t m_socket;
    std::string m_endpoint;
    std::atomic<bool> m_stop{false};
    std::atomic<std::int64_t> m_received{0};
    std::thread m_thread;
};

using clock_type = std::chrono::steady_clock;

using orvix::bench::thread_cpu_time;

// Writes records one after the other and reports what writing each costs the
// writing thread: its CPU time as the benchmark's time (on a busy machine the
// thread's wall time also counts the time others run), its wall time as the
// counter "wall_ns". The argument is the time between two records, spent
// spinning as the rest of the writer's work: 0 floods the socket (most
// records are then dropped); 6000 ns is the pace of 80,000 positions a
// second with two records each. The timing itself costs about as much as
// "timing_only" shows.
template <typename Write>
void write_paced(benchmark::State& _state, Write&& _write)
{
    const std::chrono::nanoseconds gap(_state.range(0));
    double wall = 0;
    for (auto _ : _state) {
        const auto start_cpu = thread_cpu_time();
        const auto start = clock_type::now();
        _write();
        const auto end = clock_type::now();
        const auto end_cpu = thread_cpu_time();
        _state.SetIterationTime(std::chrono::duration<double>(end_cpu - start_cpu).count());
        wall += std::chrono::duration<double, std::nano>(end - start).count();
        while (clock_type::now() - end < gap) {
        }
    }
    _state.counters["wall_ns"] = benchmark::Counter(wall, benchmark::Counter::kAvgIterations);
}

void timing_only(benchmark::State& _state)
{
    write_paced(_state, []() {});
}
BENCHMARK(timing_only)->UseManualTime()->Arg(0);

const timestamp record_time(std::chrono::milliseconds(1714566896789));

void debug_record_with_a_time(benchmark::State& _state)
{
    draining_collector collector;
    std::int64_t received_before = 0;
    std::int64_t records = 0;
    {
        logger log("kelvane", "bench");
        log.connect(collector.endpoint());
        // Let the connection come up, so that records are not dropped for
        // want of a peer.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        received_before = collector.received();
        write_paced(_state, [&log, &records]() {
            log.debug("ts: %1%") % record_time;
            ++records;
        });
    }
    // The logger is gone: what it queued has been delivered or dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    _state.counters["delivered"] =
        benchmark::Counter(static_cast<double>(collector.received() - received_before) / static_cast<double>(records));
}
BENCHMARK(debug_record_with_a_time)->UseManualTime()->Arg(0)->Arg(6000)->MinTime(2.0);

// The same with the socket not connected: formatting and syslog only, the
// floor of what the writing thread pays.
void debug_record_unconnected(benchmark::State& _state)
{
    logger log("kelvane", "bench");
    write_paced(_state, [&log]() { log.debug("ts: %1%") % record_time; });
}
BENCHMARK(debug_record_unconnected)->UseManualTime()->Arg(0)->Arg(6000)->MinTime(1.0);

// The same naming its function, as the connector's records of each position do.
void debug_record_unconnected_named(benchmark::State& _state)
{
    logger log("kelvane", "bench");
    write_paced(_state, [&log]() { log.debug("ts: %1%").short_function(CORE_LOCATION) % record_time; });
}
BENCHMARK(debug_record_unconnected_named)->UseManualTime()->Arg(0)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
