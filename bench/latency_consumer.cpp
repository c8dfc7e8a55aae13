// Reads a Kafka topic from its start and measures, for each record, the delay
// from the time its "ts" names (the bus publisher's send time) to the moment
// the record is read here; for the end-to-end benchmark (bench/e2e_throughput.py).
//
//   latency_consumer <bootstrap servers> <topic> <count> <time-out s> [<warm-up records>]
//
// Prints "ready" once it has read the first record of the topic (a probe the
// caller wrote before, not counted): from then on it is assigned and fetching,
// so that its own start-up is not part of what it measures. The next
// <warm-up records> (default none) are the producer's start: the delay of the
// first of them is printed, none is in the percentiles. Ends after <count>
// further records or when the time-out has passed, and prints, in
// milliseconds, one line per part of the delay:
//
//   first X                                      the first record after the probe
//   records N
//   end_to_end p50 X p90 X p99 X max X min X     send time to read here
//   to_append p50 X p90 X p99 X max X min X      send time to the broker's append
//   append_to_read p50 X p90 X p99 X max X min X the broker's append to read here
//   worst_at X                                   when the slowest record was sent, in
//                                                seconds after the first one
//
// The last two need a topic whose records carry the broker's append time
// (message.timestamp.type=LogAppendTime); for other records they stay empty.
// The send time and the append time are whole milliseconds, the read time is
// not: the parts are each up to a millisecond off, the whole is not.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <librdkafka/rdkafka.h>

namespace {

// Milliseconds since the epoch of "YYYY-MM-DDThh:mm:ss.mmmZ"; negative when
// the text has another form.
long long parse_ts(const char* _text, std::size_t _size)
{
    if (_size < 24) {
        return -1;
    }
    std::tm broken_down{};
    if (std::sscanf(_text, "%4d-%2d-%2dT%2d:%2d:%2d", &broken_down.tm_year, &broken_down.tm_mon,
                    &broken_down.tm_mday, &broken_down.tm_hour, &broken_down.tm_min, &broken_down.tm_sec) != 6) {
        return -1;
    }
    broken_down.tm_year -= 1900;
    broken_down.tm_mon -= 1;
    const long long milliseconds = std::atoi(std::string(_text + 20, 3).c_str());
    return static_cast<long long>(timegm(&broken_down)) * 1000 + milliseconds;
}

}  // namespace

int main(int _argc, char** _argv)
{
    if (_argc != 5 && _argc != 6) {
        std::fprintf(stderr, "usage: %s <bootstrap servers> <topic> <count> <time-out s> [<warm-up records>]\n",
                     _argv[0]);
        return 2;
    }
    const long count = std::atol(_argv[3]);
    long warm_up = _argc > 5 ? std::atol(_argv[5]) : 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(_argv[4]));

    char error[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    const char* settings[][2] = {{"bootstrap.servers", _argv[1]},
                                 {"group.id", "kelvane-bench-latency"},
                                 {"enable.auto.commit", "false"},
                                 {"fetch.wait.max.ms", "1"},
                                 {"fetch.error.backoff.ms", "10"}};
    for (const auto& setting : settings) {
        if (rd_kafka_conf_set(conf, setting[0], setting[1], error, sizeof(error)) != RD_KAFKA_CONF_OK) {
            std::fprintf(stderr, "latency_consumer: %s\n", error);
            return 1;
        }
    }
    rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, error, sizeof(error));
    if (consumer == nullptr) {
        std::fprintf(stderr, "latency_consumer: %s\n", error);
        return 1;
    }
    rd_kafka_topic_partition_list_t* partitions = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(partitions, _argv[2], 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_assign(consumer, partitions);
    rd_kafka_topic_partition_list_destroy(partitions);

    static const char key[] = "\"ts\":\"";
    std::vector<double> end_to_end;
    std::vector<double> to_append;
    std::vector<double> append_to_read;
    end_to_end.reserve(static_cast<std::size_t>(count));
    bool ready = false;
    double first = -1.0;
    long long first_sent = -1;
    long long worst_sent = -1;
    double worst = -1.0;
    while (static_cast<long>(end_to_end.size()) < count && std::chrono::steady_clock::now() < deadline) {
        rd_kafka_message_t* message = rd_kafka_consumer_poll(consumer, 10);
        if (message == nullptr) {
            continue;
        }
        if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
            const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            if (!ready) {
                ready = true;
                std::printf("ready\n");
                std::fflush(stdout);
                rd_kafka_message_destroy(message);
                continue;
            }
            const char* text = static_cast<const char*>(message->payload);
            const std::string value(text, message->len);
            const auto at = value.find(key);
            if (at != std::string::npos) {
                const long long sent = parse_ts(value.c_str() + at + std::strlen(key), value.size() - at);
                if (sent >= 0 && first < 0) {
                    first = static_cast<double>(now - sent * 1000) / 1000.0;
                }
                if (sent >= 0 && warm_up > 0) {
                    --warm_up;
                } else if (sent >= 0) {
                    end_to_end.push_back(static_cast<double>(now - sent * 1000) / 1000.0);
                    if (first_sent < 0) {
                        first_sent = sent;
                    }
                    if (end_to_end.back() > worst) {
                        worst = end_to_end.back();
                        worst_sent = sent;
                    }
                    rd_kafka_timestamp_type_t type = RD_KAFKA_TIMESTAMP_NOT_AVAILABLE;
                    const long long appended = rd_kafka_message_timestamp(message, &type);
                    if (type == RD_KAFKA_TIMESTAMP_LOG_APPEND_TIME && appended >= 0) {
                        to_append.push_back(static_cast<double>(appended - sent));
                        append_to_read.push_back(static_cast<double>(now - appended * 1000) / 1000.0);
                    }
                }
            }
        }
        rd_kafka_message_destroy(message);
    }
    rd_kafka_consumer_close(consumer);
    rd_kafka_destroy(consumer);

    std::printf("first %.1f\nrecords %zu\n", first, end_to_end.size());
    for (auto* part : {&end_to_end, &to_append, &append_to_read}) {
        std::vector<double>& delays = *part;
        std::sort(delays.begin(), delays.end());
        const auto percentile = [&](double _p) {
            return delays.empty() ? 0.0
                                  : delays[std::min(delays.size() - 1, static_cast<std::size_t>(delays.size() * _p))];
        };
        const char* name = part == &end_to_end ? "end_to_end" : part == &to_append ? "to_append" : "append_to_read";
        std::printf("%s p50 %.1f p90 %.1f p99 %.1f max %.1f min %.1f\n", name, percentile(0.5), percentile(0.9),
                    percentile(0.99), delays.empty() ? 0.0 : delays.back(), delays.empty() ? 0.0 : delays.front());
    }
    std::printf("worst_at %.3f\n", worst_sent < 0 ? 0.0 : static_cast<double>(worst_sent - first_sent) / 1000.0);
    return 0;
}
