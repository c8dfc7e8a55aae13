#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include "kafka_client/producer.h"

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
    rd_kafka_mock_cluster_t* get() const { return m_cluster; }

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

// A topic name that no earlier run has used.
std::string unique_topic(const std::string& _prefix);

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

// Collects delivery reports, keyed by an index that the test gives each record.
class delivery_log
{
public:
    struct report
    {
        std::size_t index;
        orvix::kafka_client::record_metadata metadata;
        orvix::kafka_client::error result;
        std::thread::id thread;
        // Position among everything that stamp() numbered.
        std::uint64_t sequence;
    };

    orvix::kafka_client::producer::delivery_callback callback_for(std::size_t _index);

    // Waits until at least _count reports have arrived.
    bool wait_for(std::size_t _count, std::chrono::seconds _timeout = generous_timeout);
    std::vector<report> reports() const;
    std::size_t size() const;
    // How often each index was reported.
    std::map<std::size_t, int> counts() const;

    // A number from the sequence that orders reports and other events.
    std::uint64_t stamp();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<report> m_reports;
    std::uint64_t m_next_sequence = 0;
};

// A distinct value of _size bytes for record _index, with bytes of every value
// from 0 to 255 in it.
std::string make_value(std::size_t _index, std::size_t _size);

}  // namespace kafka_test
