#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <zmq.hpp>

namespace orvix {
namespace zmq_asio {

namespace detail {
struct message_access;
}

// One ZeroMQ frame: owned bytes, immutable once made.
//
// A received message holds the bytes that libzmq received (no copy); `view()`
// and `buffer()` look at them in place, `to_string()` copies them. Copying a
// message is cheap: large frames share their reference-counted bytes, which is
// safe because a message never changes its bytes.
class message
{
public:
    // An empty frame.
    message() = default;

    // A frame holding a copy of the bytes.
    message(const void* _data, std::size_t _size);
    explicit message(std::string_view _text);
    explicit message(boost::asio::const_buffer _buffer);

    message(const message& _other);
    message& operator=(const message& _other);
    message(message&& _other) noexcept = default;
    message& operator=(message&& _other) noexcept = default;
    ~message() = default;

    const char* data() const noexcept { return static_cast<const char*>(m_message.data()); }
    std::size_t size() const noexcept { return m_message.size(); }
    bool empty() const noexcept { return m_message.size() == 0; }

    // The bytes in place, valid as long as the message and not moved from.
    std::string_view view() const noexcept { return std::string_view(data(), size()); }
    boost::asio::const_buffer buffer() const noexcept { return boost::asio::const_buffer(data(), size()); }

    // A copy of the bytes.
    std::string to_string() const { return std::string(data(), size()); }

    // For a received frame: true when further frames of the same multi-part
    // message follow (read them with socket::receive).
    bool more() const noexcept { return m_message.more(); }

private:
    friend struct detail::message_access;

    zmq::message_t m_message;
};

inline bool operator==(const message& _a, const message& _b) noexcept
{
    return _a.view() == _b.view();
}

inline bool operator!=(const message& _a, const message& _b) noexcept
{
    return !(_a == _b);
}

}  // namespace zmq_asio
}  // namespace orvix
