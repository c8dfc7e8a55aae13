#pragma once

#include <stdexcept>
#include <string>

namespace orvix {
namespace kafka_client {

// The outcome of a Kafka operation: librdkafka's error code and its text.
// Code 0 means success; an error converts to true, a success to false.
class error
{
public:
    // Success.
    error();
    error(int _code, std::string _message);

    // librdkafka's error code (rd_kafka_resp_err_t): 0 on success, negative for
    // errors of the client itself (time-outs, full queue, ...), positive for
    // errors that a broker returned.
    int code() const noexcept { return m_code; }
    // librdkafka's description ("Success" on success).
    const std::string& message() const noexcept { return m_message; }

    explicit operator bool() const noexcept { return m_code != 0; }

    // Whether a record that the client refused with this error would be
    // refused again however often it is sent: it is larger than the client's
    // message.max.bytes, or an argument of the send is invalid. Every other
    // refusal (a full queue, an unknown topic, a closed producer, ...) may
    // pass later.
    bool is_permanent_refusal() const noexcept;

private:
    int m_code;
    std::string m_message;
};

// Raised when the Kafka client refuses something: a property it does not know
// or cannot accept, a producer it cannot create, a record it will not queue.
// what() is the error's message.
class exception : public std::runtime_error
{
public:
    explicit exception(error _error);

    const error& get_error() const noexcept { return m_error; }

private:
    error m_error;
};

}  // namespace kafka_client
}  // namespace orvix
