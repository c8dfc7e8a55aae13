#include "core/zmq/message_stream_zmq.h"

#include <utility>

#include "core/exception.h"

namespace orvix {
namespace libs {
namespace core {

namespace {

// A letter in the POSIX locale, whatever the process's locale is.
bool is_ascii_letter(char _c)
{
    return (_c >= 'A' && _c <= 'Z') || (_c >= 'a' && _c <= 'z');
}

// The channel as it is published: "#" in front of a channel that begins with
// a letter, any other channel unchanged.
std::string wire_channel(boost::string_view _channel)
{
    std::string channel;
    if (!_channel.empty() && is_ascii_letter(_channel.front())) {
        channel.reserve(_channel.size() + 1);
        channel.push_back('#');
    }
    channel.append(_channel.data(), _channel.size());
    return channel;
}

}  // namespace

message_stream_zmq::message_stream_zmq(boost::asio::io_context& _io_context, const component_logger& _logger,
                                       const std::string& _address)
    : m_stream_zmq_raw(_io_context, _logger, _address)
{
}

message_stream::subscription::ptr message_stream_zmq::subscribe(boost::string_view _channel, callback _callback)
{
    CORE_CHECK(_callback);
    return m_stream_zmq_raw.subscribe(wire_channel(_channel), [callback = std::move(_callback)](boost::string_view _frame) {
        const auto json_begin = _frame.find('{');
        if (json_begin == boost::string_view::npos) {
            return;
        }
        callback(_frame.substr(json_begin));
    });
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
