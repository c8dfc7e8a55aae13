#pragma once

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/utility/string_view.hpp>

#include "core/logger.h"
#include "core/zmq/message_stream.h"
#include "core/zmq/message_stream_zmq_raw.h"

namespace orvix {
namespace libs {
namespace core {

// The bus as its subscribers read it: a channel that begins with an ASCII
// letter is published with "#" in front ("notify" is "#notify" on the wire),
// and each message carries a JSON object after its channel name. Callbacks get
// the frame's text from its first "{" to its end; frames without "{" are
// dropped.
class message_stream_zmq : public message_stream
{
public:
    message_stream_zmq(boost::asio::io_context& _io_context, const component_logger& _logger,
                       const std::string& _address);

    subscription::ptr subscribe(boost::string_view _channel, callback _callback) override;

private:
    message_stream_zmq_raw m_stream_zmq_raw;
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
