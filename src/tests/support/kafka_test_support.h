#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include "core/events_loop.h"

namespace kafka_test {

constexpr std::chrono::seconds generous_timeout{60};

// librdkafka's in-process mock cluster, hosted by a handle of its own.
class mock_cluster
{
public:
    explicit mock_cluster(int _brokers = 1);
    ~mock_cluster();
    mock_cluster(const mock_cluster&) = delete;
    mock_cluster& operator=(const mock_cluster&) = delete;

    const std::string& bootstraps() const { return m_bootstraps; }

    void create_topic(const std::string& _topic, int _partitions);
    // Broker ids start at 1.
    void set_down(int _broker_id = 1);
    void set_up(int _broker_id = 1);

private:
    rd_kafka_t* m_host = nullptr;
    rd_kafka_mock_cluster_t* m_cluster = nullptr;
    std::string m_bootstraps;
};

// Creates a topic on a real broker with the admin interface, with the given
// topic configuration; throws on failure.
void create_topic(const std::string& _bootstrap, const std::string& _topic, int _partitions,
                  const std::map<std::string, std::string>& _config = {});

struct consumed_record
{
    std::int32_t partition;
    std::int64_t offset;
    std::string value;
};

// Reads every partition of _topic from its beginning until _count records have
// arrived or _timeout has passed.
std::vector<consumed_record> consume(const std::string& _bootstrap, const std::string& _topic, int _partitions,
                                     std::size_t _count, std::chrono::seconds _timeout = generous_timeout);

// A distinct value of _size bytes for record _index, with bytes of every value
// from 0 to 255 in it.
std::string make_value(std::size_t _index, std::size_t _size);

// A topic name that no earlier run has used.
std::string unique_topic(const std::string& _prefix);

// Runs the loop's handlers on this thread until _done is true (checked after
// each handler) or _timeout has passed; returns _done().
bool run_until(orvix::libs::core::events_loop& _loop, const std::function<bool()>& _done,
               std::chrono::milliseconds _timeout = generous_timeout);

// Runs the loop's handlers on this thread for _duration.
void run_for(orvix::libs::core::events_loop& _loop, std::chrono::milliseconds _duration);

}  // namespace kafka_test
