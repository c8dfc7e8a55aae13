/*
 * Gives tests the Kafka side they need: an in-process mock cluster, topics made through the admin
 * interface, a consumer that reads a topic back and a log of delivery reports. Handles come from
 * make_handle, and failed setup calls surface as std::runtime_error. Producer callbacks append to
 * delivery_log on whichever thread runs them while the test waits and reads, so its reports and
 * sequence counter sit behind one mutex.
 */
#include "support/kafka_test_support.h"

#include <memory>
#include <unistd.h>
#include <stdexcept>

namespace kafka_test {

namespace {

struct handle_deleter
{
    void operator()(rd_kafka_t* _handle) const { rd_kafka_destroy(_handle); }
};
using handle_ptr = std::unique_ptr<rd_kafka_t, handle_deleter>;

// Applies the properties to a fresh configuration and turns it into a handle, or throws with the
// text librdkafka wrote into error_text.
handle_ptr make_handle(rd_kafka_type_t _type, const std::vector<std::pair<std::string, std::string>>& _properties)
{
    char error_text[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    for (const auto& property : _properties) {
        if (rd_kafka_conf_set(conf, property.first.c_str(), property.second.c_str(), error_text, sizeof error_text)
            != RD_KAFKA_CONF_OK) {
            rd_kafka_conf_destroy(conf);
            throw std::runtime_error(error_text);
        }
    }
    rd_kafka_t* handle = rd_kafka_new(_type, conf, error_text, sizeof error_text);
    // rd_kafka_new takes over conf only when it succeeds, so it must be destroyed here on failure
    // and must not be touched afterwards on success.
    if (handle == nullptr) {
        rd_kafka_conf_destroy(conf);
        throw std::runtime_error(error_text);
    }
    return handle_ptr(handle);
}

void check(rd_kafka_resp_err_t _code, const char* _what)
{
    if (_code != RD_KAFKA_RESP_ERR_NO_ERROR) {
        throw std::runtime_error(std::string(_what) + ": " + rd_kafka_err2str(_code));
    }
}

}  // namespace

mock_cluster::mock_cluster(int _brokers)
{
    // The mock cluster lives inside this handle. It is released from its smart pointer because the
    // destructor has to free the two in a fixed order.
    m_host = make_handle(RD_KAFKA_PRODUCER, {{"log_level", "3"}}).release();
    m_cluster = rd_kafka_mock_cluster_new(m_host, _brokers);
    if (m_cluster == nullptr) {
        // The destructor does not run for an object whose constructor throws, so the host is freed
        // by hand.
        rd_kafka_destroy(m_host);
        throw std::runtime_error("cannot start a mock cluster");
    }
    m_bootstraps = rd_kafka_mock_cluster_bootstraps(m_cluster);
}

mock_cluster::~mock_cluster()
{
    // The cluster goes first because it depends on the host handle that it was created on.
    rd_kafka_mock_cluster_destroy(m_cluster);
    rd_kafka_destroy(m_host);
}

void mock_cluster::create_topic(const std::string& _topic, int _partitions)
{
    check(rd_kafka_mock_topic_create(m_cluster, _topic.c_str(), _partitions, 1), "mock topic");
}

void mock_cluster::set_down(int _broker_id)
{
    check(rd_kafka_mock_broker_set_down(m_cluster, _broker_id), "mock broker down");
}

void mock_cluster::set_up(int _broker_id)
{
    check(rd_kafka_mock_broker_set_up(m_cluster, _broker_id), "mock broker up");
}

// Sends one CreateTopics request with replication factor 1 and blocks until its answer arrives on
// a private queue. The admin handle is a plain producer, which is enough for admin requests.
void create_topic(const std::string& _bootstrap, const std::string& _topic, int _partitions,
                  const std::map<std::string, std::string>& _config)
{
    handle_ptr admin = make_handle(RD_KAFKA_PRODUCER, {{"bootstrap.servers", _bootstrap}, {"log_level", "3"}});
    char error_text[512];
    rd_kafka_NewTopic_t* topic = rd_kafka_NewTopic_new(_topic.c_str(), _partitions, 1, error_text, sizeof error_text);
    if (topic == nullptr) {
        throw std::runtime_error(error_text);
    }
    for (const auto& entry : _config) {
        if (rd_kafka_NewTopic_set_config(topic, entry.first.c_str(), entry.second.c_str())
            != RD_KAFKA_RESP_ERR_NO_ERROR) {
            rd_kafka_NewTopic_destroy(topic);
            throw std::runtime_error("cannot set topic config " + entry.first);
        }
    }
    rd_kafka_queue_t* queue = rd_kafka_queue_new(admin.get());
    rd_kafka_AdminOptions_t* options = rd_kafka_AdminOptions_new(admin.get(), RD_KAFKA_ADMIN_OP_CREATETOPICS);
    rd_kafka_AdminOptions_set_operation_timeout(options, 30000, error_text, sizeof error_text);
    rd_kafka_CreateTopics(admin.get(), &topic, 1, options, queue);

    // Failures are collected as text instead of thrown at once, so that the event, options, topic
    // and queue are freed on every path below before the single throw.
    std::string failure;
    // The poll waits 60 s, longer than the 30 s operation timeout, so a slow broker is reported
    // with its own error rather than as a missing answer.
    rd_kafka_event_t* event = rd_kafka_queue_poll(queue, 60000);
    if (event == nullptr) {
        failure = "no answer to CreateTopics";
    } else if (rd_kafka_event_error(event) != RD_KAFKA_RESP_ERR_NO_ERROR) {
        failure = rd_kafka_event_error_string(event);
    } else {
        // The request as a whole can succeed while a topic in it fails, so the per-topic results
        // are checked too. They belong to the event, and the text is copied before the event is
        // destroyed.
        size_t count = 0;
        const rd_kafka_topic_result_t** results =
            rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(event), &count);
        for (size_t i = 0; i < count; ++i) {
            if (rd_kafka_topic_result_error(results[i]) != RD_KAFKA_RESP_ERR_NO_ERROR) {
                failure = rd_kafka_topic_result_error_string(results[i]);
            }
        }
    }
    if (event != nullptr) {
        rd_kafka_event_destroy(event);
    }
    rd_kafka_AdminOptions_destroy(options);
    rd_kafka_NewTopic_destroy(topic);
    rd_kafka_queue_destroy(queue);
    if (!failure.empty()) {
        throw std::runtime_error("cannot create topic " + _topic + ": " + failure);
    }
}

std::vector<consumed_record> consume(const std::string& _bootstrap, const std::string& _topic, int _partitions,
                                     std::size_t _count, std::chrono::seconds _timeout)
{
    handle_ptr consumer = make_handle(RD_KAFKA_CONSUMER, {{"bootstrap.servers", _bootstrap},
                                                          {"group.id", "kafka_client_tests"},
                                                          {"enable.auto.commit", "false"},
                                                          {"log_level", "3"}});
    rd_kafka_topic_partition_list_t* assignment = rd_kafka_topic_partition_list_new(_partitions);
    for (int partition = 0; partition < _partitions; ++partition) {
        // Assigning partitions by hand with an explicit start offset avoids a group rebalance and
        // makes each call read from the beginning, whatever the group has committed.
        rd_kafka_topic_partition_list_add(assignment, _topic.c_str(), partition)->offset = RD_KAFKA_OFFSET_BEGINNING;
    }
    const rd_kafka_resp_err_t assigned = rd_kafka_assign(consumer.get(), assignment);
    // librdkafka copies the list, so it can be freed before check, which may throw.
    rd_kafka_topic_partition_list_destroy(assignment);
    check(assigned, "assign");

    std::vector<consumed_record> records;
    const auto deadline = std::chrono::steady_clock::now() + _timeout;
    // Each poll yields at most one message, so no more than _count records are returned. On
    // timeout the result is simply shorter, and callers have to check its size. A poll begun just
    // before the deadline can overrun it by up to 200 ms.
    while (records.size() < _count && std::chrono::steady_clock::now() < deadline) {
        rd_kafka_message_t* message = rd_kafka_consumer_poll(consumer.get(), 200);
        if (message == nullptr) {
            continue;
        }
        // Messages carrying an error are events rather than records; they are dropped and polling
        // goes on.
        if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
            records.push_back({message->partition, message->offset,
                               std::string(static_cast<const char*>(message->payload), message->len)});
        }
        rd_kafka_message_destroy(message);
    }
    rd_kafka_consumer_close(consumer.get());
    return records;
}

// The returned callback holds a pointer to this log, so the log must outlive every producer that
// may still call it. The thread id stored is that of the thread delivering the report.
orvix::kafka_client::producer::delivery_callback delivery_log::callback_for(std::size_t _index)
{
    return [this, _index](const orvix::kafka_client::record_metadata& _metadata,
                          const orvix::kafka_client::error& _error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.push_back({_index, _metadata, _error, std::this_thread::get_id(), m_next_sequence++});
        m_arrived.notify_all();
    };
}

bool delivery_log::wait_for(std::size_t _count, std::chrono::seconds _timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before sleeping, so reports that came earlier count as well. Returns
    // false if the timeout passes first.
    return m_arrived.wait_for(lock, _timeout, [&] { return m_reports.size() >= _count; });
}

std::vector<delivery_log::report> delivery_log::reports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

std::size_t delivery_log::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports.size();
}

// Shows duplicates that size() hides: reports for 0, 1 and 1 give {0: 1, 1: 2}. An index without a
// report is absent from the map.
std::map<std::size_t, int> delivery_log::counts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::map<std::size_t, int> counts;
    for (const auto& report : m_reports) {
        ++counts[report.index];
    }
    return counts;
}

// Shares its counter with the callbacks, so numbers compare across both: a stamp of 0, then a
// report with sequence 1, then a stamp of 2 proves that the report was logged between the two
// calls.
std::uint64_t delivery_log::stamp()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_next_sequence++;
}

std::string make_value(std::size_t _index, std::size_t _size)
{
    std::string value = "record " + std::to_string(_index) + ":";
    for (std::size_t i = 0; value.size() < _size; ++i) {
        // Since 7 and 256 have no common factor, any 256 consecutive filler bytes cover all byte
        // values. For index 3 the filler after "record 3:" starts 3, 10, 17.
        value.push_back(static_cast<char>((i * 7 + _index) % 256));
    }
    // Cuts the text when _size is shorter than the prefix: index 3 with size 4 gives "reco".
    value.resize(_size);
    return value;
}

std::string unique_topic(const std::string& _prefix)
{
    // The process id separates runs that overlap on one machine, and the clock ticks separate runs
    // that reuse an id.
    return _prefix + "_" + std::to_string(getpid()) + "_"
           + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
}

}  // namespace kafka_test
