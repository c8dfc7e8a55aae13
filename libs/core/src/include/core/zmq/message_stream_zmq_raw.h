#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

#include "core/logger.h"
#include "core/zmq/message_stream.h"
#include "zmq_asio/socket.h"

namespace orvix {
namespace libs {
namespace core {

// The bus as whole frames: one SUB socket connected to the publisher. A frame
// goes to the callbacks of one channel only, the first subscribed channel (in
// ascending byte order) that is a prefix of it; the callbacks get the whole
// frame. Channels stay subscribed on the socket for the life of the stream.
//
// When the socket is readable, the frames already waiting are received and
// delivered one after another in one turn of the loop, up to a bounded batch;
// the rest follow on later turns, so that the loop's other handlers are not
// held up by a flood. A stopped loop gets no further frame until it runs
// again.
class message_stream_zmq_raw : public message_stream
{
public:
    // Connects to a ZeroMQ endpoint ("tcp://127.0.0.1:5555"). An endpoint that
    // ZeroMQ rejects throws boost::system::system_error; an unreachable peer
    // is no error (ZeroMQ keeps connecting in the background).
    message_stream_zmq_raw(boost::asio::io_context& _io_context, const component_logger& _logger,
                           const std::string& _address);
    // Stops receiving: no callback runs afterwards, even when called from
    // inside a callback.
    ~message_stream_zmq_raw() override;

    // A failure to subscribe the socket throws boost::system::system_error.
    subscription::ptr subscribe(boost::string_view _channel, callback _callback) override;

private:
    class subscription_impl;

    using callbacks_vector = std::vector<std::weak_ptr<callback>>;
    // std::string orders by unsigned byte value.
    using callbacks_map = std::map<std::string, callbacks_vector>;

    void setup_receive();
    void deliver_waiting(const std::weak_ptr<callbacks_map>& _weak_callbacks, const component_logger& _logger,
                         zmq_asio::message _frame);
    void process_message(boost::string_view _frame);
    boost::optional<callbacks_vector&> find_callbacks(boost::string_view _frame);
    static void call_callbacks(const callbacks_vector& _callbacks, boost::string_view _frame);
    static void remove_expired_callbacks(callbacks_vector& _callbacks);

    // Shared with the pending receive, which holds it weakly: it keeps the map
    // alive while it delivers, and finds it gone once the stream is gone.
    std::shared_ptr<callbacks_map> m_callbacks;
    zmq_asio::socket m_socket;
    const component_logger& m_logger;
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
