/*
 * Opens a ZeroMQ socket on an io_context, sends on it and delivers incoming messages to a
 * callback. connect and bind both go through open, which builds the socket object only after the
 * endpoint was accepted; failures there become core exceptions that name the address. The first
 * callback set starts a receive, and its handler runs the callback and passes start_receive on as
 * the way to arm the next one. Handlers share m_data with the object, so they can tell that it is
 * gone before they touch it.
 */
#include "core/impl/zmq/socket_impl.h"

#include <cerrno>
#include <exception>
#include <utility>

#include <boost/system/system_error.hpp>
#include <zmq.h>

#include "core/exception.h"
#include "core/source_location.h"
#include "zmq_asio/error.h"
#include "receive_then_rearm.h"

namespace orvix {
namespace libs {
namespace core {
namespace zmq {

namespace {

zmq_asio::socket_type to_socket_type(socket::type _type)
{
    switch (_type) {
    case socket::type::push:
        return zmq_asio::socket_type::push;
    case socket::type::pull:
        return zmq_asio::socket_type::pull;
    case socket::type::pub:
        return zmq_asio::socket_type::pub;
    case socket::type::req:
        return zmq_asio::socket_type::req;
    case socket::type::rep:
        return zmq_asio::socket_type::rep;
    }
    // Only reached for a value that enum_to_constant already refused.
    return zmq_asio::socket_type::push;
}

zmq_asio::send_flags to_send_flags(flags _flags)
{
    // Tests one bit, so sndmore combined with other bits still gives more; the other bits are
    // dropped.
    return (static_cast<int>(_flags) & static_cast<int>(flags::sndmore)) != 0 ? zmq_asio::send_flags::more
                                                                              : zmq_asio::send_flags::none;
}

}  // namespace

int enum_to_constant(socket::type _type)
{
    switch (_type) {
    case socket::type::push:
        return ZMQ_PUSH;
    case socket::type::pull:
        return ZMQ_PULL;
    case socket::type::pub:
        return ZMQ_PUB;
    case socket::type::req:
        return ZMQ_REQ;
    case socket::type::rep:
        return ZMQ_REP;
    }
    // Negative, so it cannot clash with a ZMQ_ constant; open tests for it.
    return -1;
}

socket::ptr socket_impl::connect(socket::type _type, boost::asio::io_context& _io_context,
                                 const component_logger& _logger, const std::string& _address)
{
    return open(_type, _io_context, _logger, _address, false);
}

socket::ptr socket_impl::bind(socket::type _type, boost::asio::io_context& _io_context,
                              const component_logger& _logger, const std::string& _address)
{
    return open(_type, _io_context, _logger, _address, true);
}

socket::ptr socket_impl::open(socket::type _type, boost::asio::io_context& _io_context,
                              const component_logger& _logger, const std::string& _address, bool _bind)
{
    const char* const what = _bind ? "zmq::socket_impl::bind to " : "zmq::socket_impl::connect to ";
    // Must come before to_socket_type, which would turn an unknown value into a push socket.
    if (enum_to_constant(_type) < 0) {
        throw exception(what + _address + ": " + zmq_asio::make_error_code(EINVAL).message(), CORE_LOCATION);
    }
    zmq_asio::socket zmq_socket(_io_context, to_socket_type(_type));
    // Taking an error code instead of an exception lets the two calls share one throw that adds
    // the address.
    boost::system::error_code error;
    if (_bind) {
        zmq_socket.bind(_address, error);
    } else {
        zmq_socket.connect(_address, error);
    }
    if (error) {
        throw exception(what + _address + ": " + error.message(), CORE_LOCATION);
    }
    return std::make_unique<socket_impl>(std::move(zmq_socket), _logger);
}

socket_impl::socket_impl(zmq_asio::socket _socket, const component_logger& _logger)
    : m_socket(std::move(_socket))
    , m_logger(_logger)
    , m_data(std::make_shared<shared_data>())
{
}

socket_impl::~socket_impl()
{
    // Cleared first: a handler that runs after this returns before it uses the dangling this
    // pointer.
    m_data->m_socket_alive = false;
    // An exception must not leave a destructor, so a failed cancel is logged and the closing goes
    // on.
    try {
        m_socket.cancel();
    } catch (const boost::system::system_error& e) {
        m_logger.log_error(e.code(), CORE_LOCATION);
    } catch (...) {
        m_logger.log_exception(CORE_LOCATION);
    }
    m_data.reset();
    m_socket.close();
}

void socket_impl::set_receive_callback(callback _callback)
{
    // Refused before anything changes, so the callback in place stays in use.
    CORE_CHECK(_callback);
    auto receive_callback = std::make_shared<const callback>(std::move(_callback));
    // A null pointer means that receiving has not begun; later calls just swap the callback. The
    // field is set after start_receive, so if that throws, the next call tries again.
    if (!m_data->m_receive_callback) {
        start_receive();
    }
    m_data->m_receive_callback = std::move(receive_callback);
}

void socket_impl::start_receive()
{
    // The handler owns a copy, which keeps the alive flag readable after the destructor has reset
    // m_data.
    std::shared_ptr<shared_data> data = m_data;
    m_socket.async_receive([data, this](const boost::system::error_code& _error, message _message) {
        // The flag is checked before this is used. An error ends the chain: no callback and no
        // further receive.
        if (!data->m_socket_alive || _error) {
            return;
        }
        // Kept until the call returns, even if the callback replaces itself.
        const std::shared_ptr<const callback> receive_callback = data->m_receive_callback;
        // The callback may destroy this socket, so the flag passed here lives in data, not in the
        // object.
        receive_then_rearm(
            data->m_socket_alive, m_logger, [&]() { (*receive_callback)(_message); }, [this]() { start_receive(); });
    });
}

void socket_impl::send(message _message)
{
    send(std::move(_message), flags::none);
}

void socket_impl::send(message _message, flags _flags)
{
    m_socket.send(std::move(_message), to_send_flags(_flags));
}

bool socket_impl::try_send(message _message)
{
    return try_send(std::move(_message), flags::none);
}

bool socket_impl::try_send(message _message, flags _flags)
{
    return m_socket.try_send(std::move(_message), to_send_flags(_flags));
}

message socket_impl::receive_more()
{
    // Reads straight from the socket, so this message is returned to the caller and not passed to
    // the receive callback.
    return m_socket.receive();
}

std::string socket_impl::get_last_endpoint() const
{
    return m_socket.last_endpoint();
}

}  // namespace zmq
}  // namespace core
}  // namespace libs
}  // namespace orvix
