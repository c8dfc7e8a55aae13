#include "producer_impl.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <utility>

namespace orvix {
namespace kafka_client {

namespace {

// How long the polling thread waits for a report before it looks whether it
// should stop; close() also wakes it at once.
constexpr int poll_interval_ms = 100;

// How long the polling thread waits for the partitions of a prepared topic.
constexpr int prepare_timeout_ms = 1000;
// Spare delivery callback holders kept for the next sends: enough for a busy
// poll's reports, a few hundred KiB at most.
constexpr std::size_t max_spare_callbacks = 4096;

// The producer whose delivery callback is running on this thread, if any: a
// send from such a callback must not wait for room in that producer's queue,
// since only this very thread would make it.
thread_local const producer_impl* t_serving = nullptr;

struct conf_deleter
{
    void operator()(rd_kafka_conf_t* _conf) const { rd_kafka_conf_destroy(_conf); }
};

// librdkafka's own log line, written to standard output.
void log_to_standard_output(const rd_kafka_t* _handle, int _level, const char* _facility, const char* _text)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::fprintf(stdout, "%%%i|%u.%03u|%s|%s| %s\n", _level, static_cast<unsigned>(now.tv_sec),
                 static_cast<unsigned>(now.tv_nsec / 1000000), _facility, rd_kafka_name(_handle), _text);
    std::fflush(stdout);
}

[[noreturn]] void throw_error(rd_kafka_resp_err_t _code, std::string _message)
{
    throw exception(error(_code, std::move(_message)));
}

using conf_ptr = std::unique_ptr<rd_kafka_conf_t, conf_deleter>;

// The producer's configuration: every property as it is, and the refusals of
// our own. Both the producer and check_properties() build it here.
conf_ptr make_conf(const properties& _properties)
{
    conf_ptr conf(rd_kafka_conf_new());
    char error_text[512];
    for (const auto& property : _properties) {
        if (rd_kafka_conf_set(conf.get(), property.first.c_str(), property.second.c_str(), error_text,
                              sizeof error_text) != RD_KAFKA_CONF_OK) {
            throw_error(RD_KAFKA_RESP_ERR__INVALID_ARG, error_text);
        }
    }

    // Without a report for each record a caller could never tell what became
    // of its successful ones.
    char value[16];
    size_t value_size = sizeof value;
    if (rd_kafka_conf_get(conf.get(), "delivery.report.only.error", value, &value_size) == RD_KAFKA_CONF_OK
        && std::string(value) == "true") {
        throw_error(RD_KAFKA_RESP_ERR__INVALID_ARG,
                    "Configuration property \"delivery.report.only.error\" must not be true: every record "
                    "needs its delivery report");
    }
    return conf;
}

// The client over _conf, which it takes over; librdkafka tests here what it
// can only test as a whole (conflicting settings, files that cannot be read).
rd_kafka_t* new_handle(conf_ptr _conf)
{
    char error_text[512];
    rd_kafka_t* handle = rd_kafka_new(RD_KAFKA_PRODUCER, _conf.get(), error_text, sizeof error_text);
    if (handle == nullptr) {
        const rd_kafka_resp_err_t code = rd_kafka_last_error();
        throw_error(code != RD_KAFKA_RESP_ERR_NO_ERROR ? code : RD_KAFKA_RESP_ERR__FAIL, error_text);
    }
    _conf.release();  // the handle owns it now
    return handle;
}

void discard_log_line(const rd_kafka_t*, int, const char*, const char*) {}

struct topic_conf_deleter
{
    void operator()(rd_kafka_topic_conf_t* _conf) const { rd_kafka_topic_conf_destroy(_conf); }
};

// "message.timeout.ms" (alias "delivery.timeout.ms") is a topic property: it
// lives in the default topic configuration when one was set, else it has
// librdkafka's default.
std::chrono::milliseconds read_delivery_timeout(rd_kafka_conf_t* _conf)
{
    std::unique_ptr<rd_kafka_topic_conf_t, topic_conf_deleter> defaults;
    rd_kafka_topic_conf_t* topic_conf = rd_kafka_conf_get_default_topic_conf(_conf);
    if (topic_conf == nullptr) {
        defaults.reset(rd_kafka_topic_conf_new());
        topic_conf = defaults.get();
    }
    char value[32];
    size_t value_size = sizeof value;
    if (rd_kafka_topic_conf_get(topic_conf, "message.timeout.ms", value, &value_size) != RD_KAFKA_CONF_OK) {
        return std::chrono::milliseconds::zero();
    }
    return std::chrono::milliseconds(std::strtoll(value, nullptr, 10));
}

}  // namespace

producer_impl::producer_impl(const properties& _properties)
{
    // Reserved at once, so that handing holders back never allocates.
    m_spare_callbacks.reserve(max_spare_callbacks);
    auto conf = make_conf(_properties);
    m_delivery_timeout = read_delivery_timeout(conf.get());
    rd_kafka_conf_set_dr_msg_cb(conf.get(), &producer_impl::on_delivery);
    rd_kafka_conf_set_log_cb(conf.get(), &log_to_standard_output);
    rd_kafka_conf_set_opaque(conf.get(), this);

    m_handle.reset(new_handle(std::move(conf)));

    m_poll_thread = std::thread(&producer_impl::poll_loop, this);
}

producer_impl::~producer_impl()
{
    close();
}

void producer_impl::send(const record& _record, delivery_callback _callback)
{
    const bool in_own_callback = t_serving == this;
    std::unique_ptr<delivery_callback> callback;
    rd_kafka_topic_t* topic = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state != state::open) {
            throw_error(RD_KAFKA_RESP_ERR__STATE, "Producer is closed");
        }
        topic = find_topic(_record.topic);
        ++m_sends_in_progress;
        if (_callback && !m_spare_callbacks.empty()) {
            callback = std::move(m_spare_callbacks.back());
            m_spare_callbacks.pop_back();
        }
    }
    // Ends this send's count however the send ends (a holder's allocation may throw).
    struct send_in_progress
    {
        producer_impl& m_self;
        ~send_in_progress() { m_self.end_send(); }
    } counted{*this};

    if (_callback) {
        if (callback) {
            *callback = std::move(_callback);
        } else {
            callback = std::make_unique<delivery_callback>(std::move(_callback));
        }
    }

    // Counted before the record is queued: its report may run before
    // rd_kafka_producev() returns.
    ++m_outstanding;
    // No RD_KAFKA_MSG_F_COPY: librdkafka keeps the pointer to the caller's bytes.
    const rd_kafka_resp_err_t code = rd_kafka_producev(
        m_handle.get(), RD_KAFKA_V_RKT(topic), RD_KAFKA_V_PARTITION(RD_KAFKA_PARTITION_UA),
        RD_KAFKA_V_MSGFLAGS(in_own_callback ? 0 : RD_KAFKA_MSG_F_BLOCK),
        RD_KAFKA_V_VALUE(const_cast<char*>(_record.value.data()), _record.value.size()),
        RD_KAFKA_V_OPAQUE(callback.get()), RD_KAFKA_V_END);

    if (code != RD_KAFKA_RESP_ERR_NO_ERROR) {
        --m_outstanding;
        throw_error(code, rd_kafka_err2str(code));
    }
    callback.release();  // freed by on_delivery
}

void producer_impl::close()
{
    if (t_serving == this) {
        throw_error(RD_KAFKA_RESP_ERR__STATE, "A producer cannot be closed from its own delivery callback");
    }

    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_state != state::open) {
        m_changed.wait(lock, [this] { return m_state == state::closed; });
        return;
    }
    m_state = state::closing;
    m_changed.wait(lock, [this] { return m_sends_in_progress.load() == 0; });
    lock.unlock();

    m_polling.store(false);
    wake_poll_thread();
    m_poll_thread.join();

    // Without a time limit librdkafka never purges: every accepted record gets
    // its report, served here on this thread.
    rd_kafka_flush(m_handle.get(), -1);
    rd_kafka_poll(m_handle.get(), 0);

    lock.lock();
    m_state = state::closed;
    m_changed.notify_all();
}

void producer_impl::on_delivery(rd_kafka_t* /*_handle*/, const rd_kafka_message_t* _message, void* _opaque)
{
    auto* const self = static_cast<producer_impl*>(_opaque);
    std::unique_ptr<delivery_callback> callback(static_cast<delivery_callback*>(_message->_private));
    if (!callback) {
        --self->m_outstanding;
        return;
    }

    record_metadata metadata;
    metadata.topic = rd_kafka_topic_name(_message->rkt);
    metadata.partition = _message->partition;
    metadata.offset = _message->offset;
    // rd_kafka_message_errstr() would read a producer's failed record as text:
    // take the code's description.
    const error result = _message->err != RD_KAFKA_RESP_ERR_NO_ERROR
                             ? error(_message->err, rd_kafka_err2str(_message->err))
                             : error();

    const producer_impl* const previous = t_serving;
    t_serving = self;
    try {
        (*callback)(metadata, result);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kafka_client: a delivery callback raised an exception: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kafka_client: a delivery callback raised an unknown exception\n");
    }
    t_serving = previous;
    *callback = nullptr;
    try {
        self->m_served_callbacks.push_back(std::move(callback));
    } catch (...) {
        // Not kept for reuse, freed here.
    }
    // Counted down once the report has been served, its callback included
    // (which catches whatever it throws).
    --self->m_outstanding;
}

void producer_impl::recycle_served_callbacks()
{
    if (m_served_callbacks.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (!m_served_callbacks.empty() && m_spare_callbacks.size() < max_spare_callbacks) {
            m_spare_callbacks.push_back(std::move(m_served_callbacks.back()));
            m_served_callbacks.pop_back();
        }
    }
    m_served_callbacks.clear();
}

void producer_impl::poll_loop()
{
    pthread_setname_np(pthread_self(), "kafka_poll");
    while (m_polling.load()) {
        fetch_prepared_topics();
        rd_kafka_poll(m_handle.get(), poll_interval_ms);
        recycle_served_callbacks();
    }
}

void producer_impl::prepare(const std::string& _topic)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state != state::open) {
            return;
        }
        m_topics_to_prepare.push_back(_topic);
    }
    wake_poll_thread();
}

void producer_impl::fetch_prepared_topics()
{
    std::vector<std::string> topics;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        topics.swap(m_topics_to_prepare);
    }
    for (const auto& topic : topics) {
        if (!m_polling.load()) {
            return;
        }
        rd_kafka_topic_t* const handle = rd_kafka_topic_new(m_handle.get(), topic.c_str(), nullptr);
        if (handle == nullptr) {
            continue;
        }
        // The answer lands in the client's metadata cache, where the topic's
        // first record finds it.
        const struct rd_kafka_metadata* metadata = nullptr;
        if (rd_kafka_metadata(m_handle.get(), 0, handle, &metadata, prepare_timeout_ms) == RD_KAFKA_RESP_ERR_NO_ERROR) {
            rd_kafka_metadata_destroy(metadata);
        }
        rd_kafka_topic_destroy(handle);
    }
}

void producer_impl::end_send() noexcept
{
    // close() leaves the open state before it looks at the count under the
    // lock: either it sees this send ended, or this send sees it closing and
    // wakes it.
    if (m_sends_in_progress.fetch_sub(1) == 1 && m_state.load() != state::open) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changed.notify_all();
    }
}

rd_kafka_topic_t* producer_impl::find_topic(const std::string& _name)
{
    for (const auto& each : m_topics) {
        if (each.first == _name) {
            return each.second.get();
        }
    }
    topic_handle topic(rd_kafka_topic_new(m_handle.get(), _name.c_str(), nullptr));
    if (!topic) {
        // The same refusal a record sent by name would get from producev.
        const rd_kafka_resp_err_t code = rd_kafka_last_error();
        throw_error(code, rd_kafka_err2str(code));
    }
    m_topics.emplace_back(_name, std::move(topic));
    return m_topics.back().second.get();
}

void producer_impl::wake_poll_thread()
{
    rd_kafka_queue_t* queue = rd_kafka_queue_get_main(m_handle.get());
    rd_kafka_queue_yield(queue);
    rd_kafka_queue_destroy(queue);
}

std::size_t producer_impl::outstanding() const
{
    return m_outstanding.load();
}

std::chrono::milliseconds producer_impl::delivery_timeout() const
{
    return m_delivery_timeout;
}

producer::ptr create_producer(const properties& _properties)
{
    return std::make_unique<producer_impl>(_properties);
}

void check_properties(const properties& _properties)
{
    auto conf = make_conf(_properties);
    // The producer that will be created later writes the client's remarks.
    rd_kafka_conf_set_log_cb(conf.get(), &discard_log_line);
    rd_kafka_destroy(new_handle(std::move(conf)));
}

}  // namespace kafka_client
}  // namespace orvix
