// The confirm path of one pipeline in normal operation, end to end on the main
// loop: records inserted into the live storage are sent by the dispatcher's
// normal mode through the real Kafka provider to a real broker, and each
// delivery report comes back to the main loop, where the mode erases the
// record, moves the last delivered timestamp and writes it to a real Redis.
//
// Three passes over records of about 300 bytes, each stamped one millisecond
// after the previous one (so nearly every confirm moves the timestamp):
//   full speed: bursts of 500 inserts, one after the other; prints the rate,
//               the main thread's CPU time per record and the Redis SETs;
//   paced:      bursts of 25 every 5 ms (5,000 records per second); prints
//               the time from insert to confirm and the longest stall of the
//               main loop (how late a 1 ms timer fired at worst);
//   burst:      every record of the pass inserted in one go, then the
//               reports come back in large batches, as after a short broker
//               hiccup; prints the longest stall of the main loop once the
//               inserts are done.
//
// Usage: confirm_path_bench [bootstrap [redis port [records]]]
//   bootstrap:  else $KELVANE_BENCH_KAFKA_BOOTSTRAP, else 127.0.0.1:22303
//   redis port: else $KELVANE_BENCH_REDIS_PORT, else 22301
//   records:    per full-speed pass (default 100000); the paced pass sends a
//               tenth, the burst pass a fifth
//
// With peers of the bench port base 22300:
//   scripts/peers/peer.sh start kafka /tmp/kelvane-bench-kafka 22303 22304
//   scripts/peers/peer.sh start redis /tmp/kelvane-bench-redis 22301
//   build/bench/bench/confirm_path_bench
//   scripts/peers/peer.sh stop kafka /tmp/kelvane-bench-kafka
//   scripts/peers/peer.sh stop redis /tmp/kelvane-bench-redis
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <librdkafka/rdkafka.h>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "core/redis/context.h"
#include "core/redis/reply.h"
#include "recovery/db_data_manager_impl.h"
#include "recovery/db_reader.h"
#include "operation_modes/dispatcher_impl.h"
#include "delivery/event_storage_impl.h"
#include "delivery/kafka_provider_impl.h"
#include "checkpoint/persistent_storage_impl.h"
#include "thread_cpu_time.h"

namespace {

namespace core = orvix::libs::core;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t record_size = 300;

std::string make_record(std::size_t _index)
{
    std::string text = "{\"company_uid\":\"3f1c9a52-6d0e-4b7a-9e2f-5a8c1d7b4e60\",\"tag_id\":\""
                       + std::to_string(100000 + _index % 5000) + "\",\"x\":" + std::to_string(_index % 997)
                       + ".25,\"zones\":[\"";
    while (text.size() < record_size - 3) {
        text.push_back(static_cast<char>('a' + text.size() % 26));
    }
    text += "\"]}";
    return text;
}

double thread_cpu_seconds()
{
    return std::chrono::duration<double>(orvix::bench::thread_cpu_time()).count();
}

double milliseconds_between(clock_type::time_point _from, clock_type::time_point _to)
{
    return std::chrono::duration<double, std::milli>(_to - _from).count();
}

// The database is never read in normal operation.
class idle_reader : public orvix::db_reader
{
public:
    bool start_reading(request_details) override { return false; }
    bool is_reading() const override { return false; }
    std::size_t get_limit() const override { return 100; }
    connection do_on_request_result(request_result_signal::slot_type _slot) override
    {
        return m_result.connect(_slot);
    }
    connection do_on_request_fail(request_fail_signal::slot_type _slot) override { return m_fail.connect(_slot); }

private:
    request_result_signal m_result;
    request_fail_signal m_fail;
};

struct kafka_deleter
{
    void operator()(rd_kafka_t* _handle) const { rd_kafka_destroy(_handle); }
};

void create_topic(const std::string& _bootstrap, const std::string& _topic)
{
    char error_text[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", _bootstrap.c_str(), error_text, sizeof error_text);
    rd_kafka_conf_set(conf, "log_level", "3", error_text, sizeof error_text);
    std::unique_ptr<rd_kafka_t, kafka_deleter> admin(
        rd_kafka_new(RD_KAFKA_PRODUCER, conf, error_text, sizeof error_text));
    if (!admin) {
        throw std::runtime_error(error_text);
    }
    rd_kafka_NewTopic_t* topic = rd_kafka_NewTopic_new(_topic.c_str(), 1, 1, error_text, sizeof error_text);
    rd_kafka_queue_t* queue = rd_kafka_queue_new(admin.get());
    rd_kafka_CreateTopics(admin.get(), &topic, 1, nullptr, queue);
    rd_kafka_event_t* event = rd_kafka_queue_poll(queue, 60000);
    const bool failed = event == nullptr || rd_kafka_event_error(event) != RD_KAFKA_RESP_ERR_NO_ERROR;
    if (event != nullptr) {
        rd_kafka_event_destroy(event);
    }
    rd_kafka_NewTopic_destroy(topic);
    rd_kafka_queue_destroy(queue);
    if (failed) {
        throw std::runtime_error("cannot create topic " + _topic);
    }
}

struct pass_result
{
    double records_per_second = 0;
    double cpu_us_per_record = 0;
    long redis_sets = 0;
    double median_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
    double longest_stall_ms = 0;
};

class pipeline_run
{
public:
    pipeline_run(const std::string& _bootstrap, int _redis_port, const std::string& _topic,
                 const std::vector<std::string>& _records, std::size_t _capacity)
        : m_records(_records)
        , m_core(core::core::create(m_logger))
        , m_loop(m_core->create_events_loop("main loop"))
        , m_live(_capacity, m_logger)
        , m_db_storage(300, m_logger)
        , m_manager(m_reader, m_db_storage, m_loop->get_timers(), m_logger, std::chrono::milliseconds(2000))
        , m_topic(_topic)
    {
        auto handle = m_loop->create_redis_context("127.0.0.1", _redis_port, "", 12);
        bool done = false;
        handle->set_callback([&](boost::optional<std::unique_ptr<core::redis::context>> _result) {
            if (_result) {
                m_redis = std::move(*_result);
            }
            done = true;
        });
        // The Redis context keeps the loop busy: run it handler by handler.
        while (!done) {
            m_loop->get_io_context().run_one();
        }
        if (!m_redis) {
            throw std::runtime_error("no Redis on port " + std::to_string(_redis_port));
        }
        m_redis->del("kafka:" + m_topic)->execute();

        m_kafka = std::make_unique<orvix::kafka_provider_impl>(
            std::map<std::string, std::string>{{"bootstrap.servers", _bootstrap}, {"log_level", "3"}}, _topic,
            *m_loop, m_logger);
        m_confirms = m_kafka->do_on_confirm([this](orvix::event_in_processing _event) { on_report(_event); });
        m_errors = m_kafka->do_on_error([this](orvix::event_in_processing) { ++m_failed; });
        m_persistent = std::make_unique<orvix::persistent_storage_impl>(m_topic, *m_redis, m_logger);
        // The connector's default record delay: the records are stamped an
        // hour back, so it never holds the stored value back here.
        m_dispatcher = std::make_unique<orvix::dispatcher_impl>(
            *m_persistent, m_live, *m_kafka, m_manager, m_loop->get_timers(), m_logger,
            std::chrono::milliseconds(2000));
        m_first = m_loop->get_timers().current_timestamp() - std::chrono::hours(1);
    }

    ~pipeline_run()
    {
        m_dispatcher.reset();
        m_persistent.reset();
        m_kafka.reset();
        if (m_redis) {
            m_redis->del("kafka:" + m_topic)->execute();
        }
    }

    // _count records in bursts of _burst, every _interval (zero: one burst
    // right after the other; _burst == _count: all of them in one handler).
    pass_result run(std::size_t _count, std::size_t _burst, std::chrono::milliseconds _interval)
    {
        m_count = _count;
        m_inserted = 0;
        m_reported = 0;
        m_pass_first = m_stamp;
        m_inserted_at.assign(_count, clock_type::time_point());
        m_latencies_ms.clear();
        m_latencies_ms.reserve(_count);
        m_longest_stall_ms = 0;
        const long sets_before = redis_sets();

        // How late a 1 ms timer fires: the longest handler (or run of them).
        m_last_tick = clock_type::now();
        m_stall_watch = m_loop->create_periodic_timer(
            std::chrono::milliseconds(1), "stall watch",
            [this](core::timer::time_point) {
                const auto now = clock_type::now();
                m_longest_stall_ms = std::max(m_longest_stall_ms, milliseconds_between(m_last_tick, now) - 1.0);
                m_last_tick = now;
            },
            core::source_location());
        if (_interval.count() == 0) {
            m_loop->post([this, _burst]() { insert_burst(_burst, true); });
        } else {
            m_pacer = m_loop->create_periodic_timer(
                _interval, core::periodic_timer::execute_now(), "pacer",
                [this, _burst](core::timer::time_point) { insert_burst(_burst, false); }, core::source_location());
        }
        const double cpu_before = thread_cpu_seconds();
        const auto started = clock_type::now();
        while (m_reported < m_count) {
            m_loop->get_io_context().run_one();
        }
        const auto elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
        const double cpu = thread_cpu_seconds() - cpu_before;

        pass_result result;
        result.records_per_second = static_cast<double>(_count) / elapsed;
        result.cpu_us_per_record = cpu * 1e6 / static_cast<double>(_count);
        // A deferred write of the stored timestamp may follow the last confirm.
        m_loop->get_io_context().run_for(std::chrono::milliseconds(300));
        result.redis_sets = redis_sets() - sets_before;
        std::sort(m_latencies_ms.begin(), m_latencies_ms.end());
        if (!m_latencies_ms.empty()) {
            result.median_ms = m_latencies_ms[m_latencies_ms.size() / 2];
            result.p99_ms = m_latencies_ms[std::min(m_latencies_ms.size() - 1, m_latencies_ms.size() * 99 / 100)];
            result.max_ms = m_latencies_ms.back();
        }
        result.longest_stall_ms = m_longest_stall_ms;
        return result;
    }

    std::size_t failed() const { return m_failed; }

    std::string stored() const
    {
        const auto reply = m_redis->get("kafka:" + m_topic)->execute();
        return reply.get_type() == core::redis::reply_type::STRING ? reply.to_string() : "(none)";
    }

    std::string newest() const
    {
        return (m_first + std::chrono::milliseconds(m_stamp - 1)).to_iso_8601(true, 'T', true);
    }

private:
    long redis_sets() const
    {
        const auto reply = m_redis->create_command({"INFO", "commandstats"})->execute();
        const std::string text = reply.to_string();
        const auto at = text.find("cmdstat_set:calls=");
        return at == std::string::npos ? 0 : std::strtol(text.c_str() + at + 18, nullptr, 10);
    }

    void insert_burst(std::size_t _burst, bool _continue)
    {
        for (std::size_t i = 0; i < _burst && m_inserted < m_count; ++i) {
            m_inserted_at[m_inserted] = clock_type::now();
            const auto timestamp = m_first + std::chrono::milliseconds(m_stamp++);
            if (!m_live.insert(orvix::event{timestamp, m_records[m_inserted % m_records.size()]})) {
                throw std::runtime_error("the live storage is full");
            }
            ++m_inserted;
        }
        // The inserts are the benchmark's own load: a stall counts from here.
        m_last_tick = clock_type::now();
        if (m_inserted == m_count) {
            m_pacer.reset();
        } else if (_continue) {
            m_loop->post([this, _burst]() { insert_burst(_burst, true); });
        }
    }

    void on_report(orvix::event_in_processing _event)
    {
        const auto stamp = static_cast<std::size_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(_event.ev.timestamp - m_first).count());
        if (stamp >= m_pass_first && stamp - m_pass_first < m_inserted_at.size()) {
            m_latencies_ms.push_back(milliseconds_between(m_inserted_at[stamp - m_pass_first], clock_type::now()));
        }
        if (++m_reported == m_count) {
            m_stall_watch.reset();
            m_pacer.reset();
        }
    }

    const std::vector<std::string>& m_records;
    core::logger m_logger{"kelvane", "bench"};
    core::core::ptr m_core;
    core::events_loop::ptr m_loop;
    std::unique_ptr<core::redis::context> m_redis;
    orvix::event_storage_impl m_live;
    orvix::event_storage_impl m_db_storage;
    idle_reader m_reader;
    orvix::db_data_manager_impl m_manager;
    std::string m_topic;
    std::unique_ptr<orvix::kafka_provider_impl> m_kafka;
    core::scoped_connection m_confirms;
    core::scoped_connection m_errors;
    std::unique_ptr<orvix::persistent_storage_impl> m_persistent;
    std::unique_ptr<orvix::dispatcher_impl> m_dispatcher;
    core::periodic_timer::ptr m_stall_watch;
    core::periodic_timer::ptr m_pacer;
    core::timestamp m_first;
    std::size_t m_stamp = 0;
    std::size_t m_pass_first = 0;
    std::size_t m_count = 0;
    std::size_t m_inserted = 0;
    std::size_t m_reported = 0;
    std::size_t m_failed = 0;
    std::vector<clock_type::time_point> m_inserted_at;
    std::vector<double> m_latencies_ms;
    double m_longest_stall_ms = 0;
    clock_type::time_point m_last_tick;
};

std::string argument_or(int _argc, char** _argv, int _index, const char* _variable, const char* _default)
{
    if (_argc > _index) {
        return _argv[_index];
    }
    const char* value = std::getenv(_variable);
    return value != nullptr && *value != '\0' ? value : _default;
}

}  // namespace

int main(int _argc, char** _argv)
{
    try {
        const std::string bootstrap = argument_or(_argc, _argv, 1, "KELVANE_BENCH_KAFKA_BOOTSTRAP", "127.0.0.1:22303");
        const int redis_port = std::stoi(argument_or(_argc, _argv, 2, "KELVANE_BENCH_REDIS_PORT", "22301"));
        const std::size_t count = _argc > 3 ? std::stoul(_argv[3]) : 100000;
        std::vector<std::string> records;
        for (std::size_t i = 0; i < 1000; ++i) {
            records.push_back(make_record(i));
        }
        const std::string topic = "kelvane_bench_confirm_" + std::to_string(getpid()) + "_"
                                  + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
        create_topic(bootstrap, topic);

        pipeline_run run(bootstrap, redis_port, topic, records, count * 2);
        run.run(2000, 500, std::chrono::milliseconds(0));  // warm-up
        const auto full = run.run(count, 500, std::chrono::milliseconds(0));
        const auto paced = run.run(count / 10, 25, std::chrono::milliseconds(5));
        const auto burst = run.run(count / 5, count / 5, std::chrono::milliseconds(0));

        std::printf("pass        records/s  cpu us/rec  redis SETs   p50 ms   p99 ms   max ms  stall ms\n");
        const auto print = [](const char* _name, std::size_t _records, const pass_result& _r) {
            std::printf("%-10s %10.0f %11.2f %6ld/%-6zu %8.2f %8.2f %8.2f %9.2f\n", _name, _r.records_per_second,
                        _r.cpu_us_per_record, _r.redis_sets, _records, _r.median_ms, _r.p99_ms, _r.max_ms,
                        _r.longest_stall_ms);
        };
        print("full speed", count, full);
        print("paced", count / 10, paced);
        print("burst", count / 5, burst);
        std::printf("failed deliveries: %zu; stored %s, newest delivered %s\n", run.failed(), run.stored().c_str(),
                    run.newest().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "confirm_path_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
