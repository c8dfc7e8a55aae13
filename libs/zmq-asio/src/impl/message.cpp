#include "zmq_asio/message.h"

#include "zmq_asio/error.h"

namespace orvix {
namespace zmq_asio {

namespace {

zmq_msg_t* mutable_handle(const zmq::message_t& _message)
{
    // zmq_msg_copy takes a non-const source only to count the shared bytes'
    // references; the bytes themselves stay unchanged.
    return const_cast<zmq::message_t&>(_message).handle();
}

}  // namespace

message::message(const void* _data, std::size_t _size)
    : m_message(_data, _size)
{
}

message::message(std::string_view _text)
    : m_message(_text.data(), _text.size())
{
}

message::message(boost::asio::const_buffer _buffer)
    : m_message(_buffer.data(), _buffer.size())
{
}

message::message(const message& _other)
{
    if (zmq_msg_copy(m_message.handle(), mutable_handle(_other.m_message)) != 0) {
        throw_error(last_error(), "zmq message copy");
    }
}

message& message::operator=(const message& _other)
{
    if (this != &_other && zmq_msg_copy(m_message.handle(), mutable_handle(_other.m_message)) != 0) {
        throw_error(last_error(), "zmq message copy");
    }
    return *this;
}

}  // namespace zmq_asio
}  // namespace orvix
