#pragma once

#include <memory>

#include <boost/core/noncopyable.hpp>
#include <boost/utility/string_view.hpp>

namespace orvix {

// Turns the messages of one bus channel into records queued for delivery.
// Main loop only.
class zmq_data_provider : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<zmq_data_provider>;

    virtual ~zmq_data_provider() = default;

    // The JSON text of one bus message, valid only during the call.
    virtual void on_message(boost::string_view _message) = 0;
};

}  // namespace orvix
