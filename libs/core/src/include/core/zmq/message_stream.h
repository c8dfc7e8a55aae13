#pragma once

#include <functional>
#include <memory>

#include <boost/core/noncopyable.hpp>
#include <boost/utility/string_view.hpp>

namespace orvix {
namespace libs {
namespace core {

// A stream of bus messages, delivered by channel to the subscribers. It
// belongs to the thread of the events loop that made it: subscribe, destroy
// tokens and destroy the stream on that thread only.
class message_stream : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<message_stream>;
    // Called on the loop's thread with a view of one message that is valid
    // only during the call.
    using callback = std::function<void(boost::string_view)>;

    // The token of one subscription: delivery to its callback lasts exactly
    // as long as the token lives. It may be destroyed inside a callback, its
    // own included.
    class subscription : private boost::noncopyable
    {
    public:
        using ptr = std::unique_ptr<subscription>;
        virtual ~subscription() = default;
    };

    virtual ~message_stream() = default;

    // Registers the callback for the channel and returns its token. An empty
    // callback throws check_failed_exception.
    virtual subscription::ptr subscribe(boost::string_view _channel, callback _callback) = 0;
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
