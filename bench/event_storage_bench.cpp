// Costs of the event storage on the live road: appending at the back, taking
// for processing, erasing after a confirmed delivery and returning after a
// failed one.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/logger.h"
#include "delivery/event_storage_impl.h"

namespace {

using orvix::event;
using orvix::event_storage_impl;
using orvix::id;
using orvix::libs::core::timestamp;

orvix::libs::core::logger& bench_logger()
{
    static orvix::libs::core::logger logger("kelvane", "bench");
    return logger;
}

const std::string record_text(200, 'x');

event make_event(int64_t _milliseconds)
{
    return event{ timestamp(std::chrono::milliseconds(_milliseconds)), record_text };
}

// Records arriving in order are appended at the back.
void insert_at_back(benchmark::State& _state)
{
    const auto batch = static_cast<int64_t>(_state.range(0));
    for (auto _ : _state) {
        _state.PauseTiming();
        event_storage_impl storage(static_cast<std::size_t>(batch), bench_logger());
        storage.do_on_new_event([](bool _critical) { benchmark::DoNotOptimize(_critical); });
        std::vector<event> events;
        events.reserve(static_cast<std::size_t>(batch));
        for (int64_t i = 0; i < batch; ++i) {
            events.push_back(make_event(i));
        }
        _state.ResumeTiming();
        for (auto& e : events) {
            benchmark::DoNotOptimize(storage.insert(std::move(e)));
        }
    }
    _state.SetItemsProcessed(_state.iterations() * batch);
}
BENCHMARK(insert_at_back)->Arg(1000)->Arg(100000);

// One delivered record: insert, take for processing, erase on confirm, with a
// queue of the given depth in front of it.
void take_and_erase(benchmark::State& _state)
{
    const auto depth = static_cast<int64_t>(_state.range(0));
    event_storage_impl storage(static_cast<std::size_t>(depth + 1), bench_logger());
    int64_t next = 0;
    for (; next < depth; ++next) {
        storage.insert(make_event(next));
    }
    for (auto _ : _state) {
        storage.insert(make_event(next++));
        auto taken = storage.take_for_processing();
        benchmark::DoNotOptimize(storage.erase(taken->key));
    }
    _state.SetItemsProcessed(_state.iterations());
}
BENCHMARK(take_and_erase)->Arg(0)->Arg(10000);

// One failed delivery: take the oldest record and return it to its place.
void take_and_return(benchmark::State& _state)
{
    const auto depth = static_cast<int64_t>(_state.range(0));
    event_storage_impl storage(static_cast<std::size_t>(depth), bench_logger());
    for (int64_t i = 0; i < depth; ++i) {
        storage.insert(make_event(i));
    }
    for (auto _ : _state) {
        auto taken = storage.take_for_processing();
        benchmark::DoNotOptimize(storage.return_to_unsent(taken->key));
    }
    _state.SetItemsProcessed(_state.iterations());
}
BENCHMARK(take_and_return)->Arg(1)->Arg(10000);

// A burst of sends followed by their delivery reports: many records in
// processing at once, then all confirmed.
void take_many_then_erase(benchmark::State& _state)
{
    const auto batch = static_cast<int64_t>(_state.range(0));
    event_storage_impl storage(static_cast<std::size_t>(batch), bench_logger());
    std::vector<id> keys;
    keys.reserve(static_cast<std::size_t>(batch));
    int64_t next = 0;
    for (auto _ : _state) {
        _state.PauseTiming();
        for (int64_t i = 0; i < batch; ++i) {
            storage.insert(make_event(next++));
        }
        keys.clear();
        _state.ResumeTiming();
        while (auto taken = storage.take_for_processing()) {
            keys.push_back(taken->key);
        }
        for (id key : keys) {
            storage.erase(key);
        }
    }
    _state.SetItemsProcessed(_state.iterations() * batch);
}
BENCHMARK(take_many_then_erase)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
