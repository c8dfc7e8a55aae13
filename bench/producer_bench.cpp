// Throughput and delivery latency of the Kafka provider against a real broker,
// beside librdkafka's plain producer in the same run, so that the provider's
// own cost (its polling thread, the post to the main loop, the signals and the
// event storage) shows as a ratio.
//
// Each producer makes two passes over N records of about 300 bytes and waits
// until every record is confirmed: at full speed (bursts of 500 records, one
// after the other, as a backlog drains from the live storage), which gives the
// throughput, and paced (bursts of 50 records every 10 ms, 5000 records per
// second, as on a busy live road), which gives the delivery time of a producer
// that is not saturated. The time of a record runs from just before its send
// to its confirm: for the provider the confirm slot on the main loop, for the
// plain producer librdkafka's delivery report callback, served by
// rd_kafka_poll on the sending thread. A short warm-up comes first. Beside
// them, the CPU time the sending thread spent per record (the provider's main
// loop sends and serves the confirms; the plain producer's thread sends and
// polls).
//
// Usage: producer_bench [bootstrap [records]]
//   bootstrap: the broker, else $KELVANE_BENCH_KAFKA_BOOTSTRAP, else
//              $KELVANE_TEST_KAFKA_BOOTSTRAP, else 127.0.0.1:21003 (the test
//              broker of a build tree with the default port base 21000)
//   records:   how many records each full-speed pass sends (default 100000);
//              the paced pass sends a tenth of them
//
// With the test broker of the default port base:
//   scripts/peers/peer.sh start kafka /tmp/kelvane-bench-kafka 21003 21004
//   build/bench/bench/producer_bench
//   scripts/peers/peer.sh stop kafka /tmp/kelvane-bench-kafka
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
#include "delivery/event_storage_impl.h"
#include "delivery/kafka_provider_impl.h"
#include "thread_cpu_time.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::size_t record_size = 300;
constexpr std::size_t warm_up_records = 1000;

// How records are handed to the producer: bursts of this size, each one
// either right after the previous one (interval zero) or at a fixed rate.
struct pacing
{
    std::size_t burst;
    std::chrono::milliseconds interval;
};
constexpr pacing full_speed{500, std::chrono::milliseconds(0)};
constexpr pacing paced{50, std::chrono::milliseconds(10)};

struct run_result
{
    std::size_t records = 0;
    double records_per_second = 0;
    double median_ms = 0;
    double p99_ms = 0;
    std::size_t failed = 0;
    // CPU time of the sending thread (for the provider the main loop's, which
    // also serves the confirms) per record.
    double cpu_us_per_record = 0;
};

using orvix::bench::thread_cpu_time;

// A position record of the connector's form, padded to about 300 bytes.
std::string make_record(std::size_t _index)
{
    std::string text = "{\"company_uid\":\"3f1c9a52-6d0e-4b7a-9e2f-5a8c1d7b4e60\",\"project_uid\":"
                       "\"b82e4f17-0c9d-4a35-8f6b-2d7e9c1a3b54\",\"tag_id\":\""
                       + std::to_string(100000 + _index % 5000) + "\",\"ts\":\"2024-05-01T12:34:56."
                       + std::to_string(100 + _index % 900) + "Z\",\"x\":" + std::to_string(_index % 997)
                       + ".25,\"y\":" + std::to_string(_index % 613) + ".5,\"z\":1.2,\"zones\":[\"";
    while (text.size() < record_size - 3) {
        text.push_back(static_cast<char>('a' + text.size() % 26));
    }
    text += "\"]}";
    return text;
}

run_result summarize(std::vector<double> _latencies_ms, std::chrono::duration<double> _elapsed, std::size_t _failed,
                     std::chrono::duration<double, std::micro> _cpu)
{
    run_result result;
    result.records = _latencies_ms.size();
    result.failed = _failed;
    result.cpu_us_per_record = _latencies_ms.empty() ? 0 : _cpu.count() / static_cast<double>(_latencies_ms.size());
    result.records_per_second = static_cast<double>(_latencies_ms.size()) / _elapsed.count();
    std::sort(_latencies_ms.begin(), _latencies_ms.end());
    if (!_latencies_ms.empty()) {
        result.median_ms = _latencies_ms[_latencies_ms.size() / 2];
        result.p99_ms = _latencies_ms[std::min(_latencies_ms.size() - 1, _latencies_ms.size() * 99 / 100)];
    }
    return result;
}

double milliseconds_between(clock_type::time_point _from, clock_type::time_point _to)
{
    return std::chrono::duration<double, std::milli>(_to - _from).count();
}

struct kafka_deleter
{
    void operator()(rd_kafka_t* _handle) const { rd_kafka_destroy(_handle); }
};
using kafka_handle = std::unique_ptr<rd_kafka_t, kafka_deleter>;

kafka_handle make_producer(const std::string& _bootstrap, rd_kafka_conf_t* _conf = nullptr)
{
    char error_text[512];
    rd_kafka_conf_t* conf = _conf != nullptr ? _conf : rd_kafka_conf_new();
    if (rd_kafka_conf_set(conf, "bootstrap.servers", _bootstrap.c_str(), error_text, sizeof error_text)
            != RD_KAFKA_CONF_OK
        || rd_kafka_conf_set(conf, "log_level", "3", error_text, sizeof error_text) != RD_KAFKA_CONF_OK) {
        rd_kafka_conf_destroy(conf);
        throw std::runtime_error(error_text);
    }
    rd_kafka_t* handle = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error_text, sizeof error_text);
    if (handle == nullptr) {
        rd_kafka_conf_destroy(conf);
        throw std::runtime_error(error_text);
    }
    return kafka_handle(handle);
}

// One partition, created up front so that neither run waits for the broker
// to create it.
void create_topic(const std::string& _bootstrap, const std::string& _topic)
{
    const kafka_handle admin = make_producer(_bootstrap);
    char error_text[512];
    rd_kafka_NewTopic_t* topic = rd_kafka_NewTopic_new(_topic.c_str(), 1, 1, error_text, sizeof error_text);
    if (topic == nullptr) {
        throw std::runtime_error(error_text);
    }
    rd_kafka_queue_t* queue = rd_kafka_queue_new(admin.get());
    rd_kafka_CreateTopics(admin.get(), &topic, 1, nullptr, queue);
    rd_kafka_event_t* event = rd_kafka_queue_poll(queue, 60000);
    std::string failure = event == nullptr ? "no answer from the broker" : "";
    if (event != nullptr) {
        size_t count = 0;
        const rd_kafka_topic_result_t** results =
            rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(event), &count);
        if (rd_kafka_event_error(event) != RD_KAFKA_RESP_ERR_NO_ERROR) {
            failure = rd_kafka_event_error_string(event);
        } else if (count == 1 && rd_kafka_topic_result_error(results[0]) != RD_KAFKA_RESP_ERR_NO_ERROR) {
            failure = rd_kafka_topic_result_error_string(results[0]);
        }
        rd_kafka_event_destroy(event);
    }
    rd_kafka_NewTopic_destroy(topic);
    rd_kafka_queue_destroy(queue);
    if (!failure.empty()) {
        throw std::runtime_error("cannot create topic " + _topic + ": " + failure);
    }
}

// The records through the Kafka provider, sent from the main loop in bursts
// while its confirms come back on the same loop.
class provider_run
{
public:
    provider_run(const std::string& _bootstrap, const std::string& _topic, const std::vector<std::string>& _records)
        : m_records(_records)
        , m_core(orvix::libs::core::core::create(m_logger))
        , m_loop(m_core->create_events_loop("main loop"))
        , m_storage(_records.size() + warm_up_records, m_logger)
    {
        m_provider = std::make_unique<orvix::kafka_provider_impl>(
            std::map<std::string, std::string>{{"bootstrap.servers", _bootstrap}, {"log_level", "3"}}, _topic,
            *m_loop, m_logger);
        m_provider->do_on_confirm([this](orvix::event_in_processing _event) { on_report(_event, true); });
        m_provider->do_on_error([this](orvix::event_in_processing _event) { on_report(_event, false); });
    }

    ~provider_run()
    {
        m_provider.reset();  // before the storage that holds the texts
    }

    // The records' first _count through the provider.
    run_result run(std::size_t _count, pacing _pacing)
    {
        const auto cpu = thread_cpu_time();
        const auto elapsed = pass(_count, _pacing);
        return summarize(m_latencies_ms, elapsed, m_failed, thread_cpu_time() - cpu);
    }

private:
    // The time from the first send to the last report; queueing the records in
    // the storage comes before it.
    clock_type::duration pass(std::size_t _count, pacing _pacing)
    {
        m_latencies_ms.clear();
        m_failed = 0;
        m_sent_at.assign(_count, clock_type::time_point());
        m_first_key = m_next_key;
        m_outstanding = _count;
        for (std::size_t i = 0; i < _count; ++i) {
            m_storage.insert(orvix::event{orvix::libs::core::timestamp(std::chrono::milliseconds(i + 1)), m_records[i]});
        }
        m_work = m_loop->create_work();
        const auto started = clock_type::now();
        orvix::libs::core::periodic_timer::ptr timer;
        if (_pacing.interval.count() == 0) {
            m_loop->post([this, _pacing]() { send_burst(_pacing.burst, true); });
        } else {
            timer = m_loop->create_periodic_timer(
                _pacing.interval, orvix::libs::core::periodic_timer::execute_now(), "producer_bench",
                [this, _pacing, &timer](orvix::libs::core::timer::time_point) {
                    if (!send_burst(_pacing.burst, false) && timer) {
                        timer->stop();
                    }
                },
                CORE_LOCATION);
        }
        m_loop->run();
        return clock_type::now() - started;
    }

    // Sends up to _burst queued records; false when the storage has run out.
    bool send_burst(std::size_t _burst, bool _continue)
    {
        for (std::size_t i = 0; i < _burst; ++i) {
            const auto taken = m_storage.take_for_processing();
            if (!taken) {
                return false;
            }
            ++m_next_key;
            m_sent_at[taken->key - m_first_key] = clock_type::now();
            if (m_provider->send(*taken) != orvix::kafka_provider::send_result::sent) {
                throw std::runtime_error("the Kafka client refused a record");
            }
        }
        if (_continue) {
            m_loop->post([this, _burst]() { send_burst(_burst, true); });
        }
        return true;
    }

    void on_report(orvix::event_in_processing _event, bool _confirmed)
    {
        m_latencies_ms.push_back(milliseconds_between(m_sent_at[_event.key - m_first_key], clock_type::now()));
        if (!_confirmed) {
            ++m_failed;
        }
        m_storage.erase(_event.key);
        if (--m_outstanding == 0) {
            m_work.reset();
        }
    }

    const std::vector<std::string>& m_records;
    orvix::libs::core::logger m_logger{"kelvane", "bench"};
    orvix::libs::core::core::ptr m_core;
    orvix::libs::core::events_loop::ptr m_loop;
    orvix::event_storage_impl m_storage;
    std::unique_ptr<orvix::kafka_provider_impl> m_provider;
    orvix::libs::core::events_loop::work::ptr m_work;
    std::vector<clock_type::time_point> m_sent_at;
    std::vector<double> m_latencies_ms;
    std::size_t m_outstanding = 0;
    std::size_t m_failed = 0;
    orvix::id m_first_key = 0;
    orvix::id m_next_key = 0;
};

// The same records through librdkafka's plain producer: no copy of the value,
// delivery reports served by rd_kafka_poll on the sending thread after each
// burst.
class plain_run
{
public:
    plain_run(const std::string& _bootstrap, const std::string& _topic, const std::vector<std::string>& _records)
        : m_records(_records)
    {
        rd_kafka_conf_t* conf = rd_kafka_conf_new();
        rd_kafka_conf_set_dr_msg_cb(conf, &plain_run::on_delivery);
        rd_kafka_conf_set_opaque(conf, this);
        m_handle = make_producer(_bootstrap, conf);
        m_topic = rd_kafka_topic_new(m_handle.get(), _topic.c_str(), nullptr);
    }

    ~plain_run()
    {
        rd_kafka_flush(m_handle.get(), -1);
        rd_kafka_topic_destroy(m_topic);
    }

    // The records' first _count through the plain producer.
    run_result run(std::size_t _count, pacing _pacing)
    {
        const auto cpu = thread_cpu_time();
        const auto started = clock_type::now();
        pass(_count, _pacing);
        const auto elapsed = clock_type::now() - started;
        return summarize(m_latencies_ms, elapsed, m_failed, thread_cpu_time() - cpu);
    }

private:
    void pass(std::size_t _count, pacing _pacing)
    {
        m_latencies_ms.clear();
        m_failed = 0;
        m_sent_at.assign(_count, clock_type::time_point());
        auto next_burst = clock_type::now();
        for (std::size_t i = 0; i < _count; ++i) {
            m_sent_at[i] = clock_type::now();
            for (;;) {
                const int sent = rd_kafka_produce(m_topic, RD_KAFKA_PARTITION_UA, 0,
                                                  const_cast<char*>(m_records[i].data()), m_records[i].size(),
                                                  nullptr, 0, reinterpret_cast<void*>(i));
                if (sent == 0) {
                    break;
                }
                if (rd_kafka_last_error() != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
                    throw std::runtime_error(std::string("librdkafka refused a record: ")
                                             + rd_kafka_err2str(rd_kafka_last_error()));
                }
                rd_kafka_poll(m_handle.get(), 10);
            }
            if ((i + 1) % _pacing.burst == 0) {
                rd_kafka_poll(m_handle.get(), 0);
                // Serves the reports until the next burst is due.
                next_burst += _pacing.interval;
                for (auto now = clock_type::now(); now < next_burst; now = clock_type::now()) {
                    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_burst - now);
                    rd_kafka_poll(m_handle.get(), static_cast<int>(std::max<std::int64_t>(wait.count(), 1)));
                }
            }
        }
        while (m_latencies_ms.size() < _count) {
            rd_kafka_poll(m_handle.get(), 100);
        }
    }

    static void on_delivery(rd_kafka_t*, const rd_kafka_message_t* _message, void* _opaque)
    {
        auto& self = *static_cast<plain_run*>(_opaque);
        const auto index = reinterpret_cast<std::size_t>(_message->_private);
        self.m_latencies_ms.push_back(milliseconds_between(self.m_sent_at[index], clock_type::now()));
        if (_message->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
            ++self.m_failed;
        }
    }

    const std::vector<std::string>& m_records;
    kafka_handle m_handle;
    rd_kafka_topic_t* m_topic = nullptr;
    std::vector<clock_type::time_point> m_sent_at;
    std::vector<double> m_latencies_ms;
    std::size_t m_failed = 0;
};

void print(const char* _name, const run_result& _result)
{
    std::printf("%-18s %12.0f %12.3f %12.3f %8zu %12.2f\n", _name, _result.records_per_second, _result.median_ms,
                _result.p99_ms, _result.failed, _result.cpu_us_per_record);
}

std::string bootstrap_from(int _argc, char** _argv)
{
    if (_argc > 1) {
        return _argv[1];
    }
    for (const char* name : {"KELVANE_BENCH_KAFKA_BOOTSTRAP", "KELVANE_TEST_KAFKA_BOOTSTRAP"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "127.0.0.1:21003";
}

}  // namespace

int main(int _argc, char** _argv)
{
    try {
        const std::string bootstrap = bootstrap_from(_argc, _argv);
        const std::size_t count = _argc > 2 ? std::stoul(_argv[2]) : 100000;
        if (count == 0) {
            throw std::invalid_argument("the number of records must be greater than zero");
        }
        std::vector<std::string> records;
        records.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            records.push_back(make_record(i));
        }

        const std::string suffix = std::to_string(getpid()) + "_"
                                   + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
        const std::string provider_topic = "kelvane_bench_provider_" + suffix;
        const std::string plain_topic = "kelvane_bench_plain_" + suffix;
        create_topic(bootstrap, provider_topic);
        create_topic(bootstrap, plain_topic);

        std::printf("producer_bench: records of %zu bytes to %s, one partition\n", records[0].size(),
                    bootstrap.c_str());
        const std::size_t warm_up = std::min(warm_up_records, count);
        const std::size_t paced_count = std::max<std::size_t>(count / 10, 1);
        run_result provider_full, provider_paced, plain_full, plain_paced;
        {
            provider_run provider(bootstrap, provider_topic, records);
            provider.run(warm_up, full_speed);
            provider_full = provider.run(count, full_speed);
            provider_paced = provider.run(paced_count, paced);
        }
        {
            plain_run plain(bootstrap, plain_topic, records);
            plain.run(warm_up, full_speed);
            plain_full = plain.run(count, full_speed);
            plain_paced = plain.run(paced_count, paced);
        }

        bool all_delivered = true;
        for (const auto& pass : {std::make_pair(std::make_pair(provider_full, plain_full), "full speed, bursts of 500"),
                                 std::make_pair(std::make_pair(provider_paced, plain_paced),
                                                "paced, 50 records every 10 ms")}) {
            const run_result& provider = pass.first.first;
            const run_result& plain = pass.first.second;
            std::printf("\n%s: %zu records\n", pass.second, provider.records);
            std::printf("%-18s %12s %12s %12s %8s %12s\n", "", "records/s", "median ms", "p99 ms", "failed",
                        "CPU us/rec");
            print("kafka provider", provider);
            print("plain librdkafka", plain);
            std::printf("provider / plain: throughput %.3f, median time %.3f, p99 time %.3f\n",
                        provider.records_per_second / plain.records_per_second, provider.median_ms / plain.median_ms,
                        provider.p99_ms / plain.p99_ms);
            all_delivered = all_delivered && provider.failed == 0 && plain.failed == 0;
        }
        return all_delivered ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "producer_bench: %s\n", e.what());
        return 1;
    }
}
