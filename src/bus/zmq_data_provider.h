#pragma once

#include <memory>

#include <boost/core/noncopyable.hpp>
#include <boost/utility/string_view.hpp>

#include "records/record_draft.h"

namespace orvix {

// Turns the messages of one bus channel into records queued for delivery, in
// two steps: a message is read on the bus thread, and its draft is finished and
// queued on the main loop.
class zmq_data_provider : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<zmq_data_provider>;

    virtual ~zmq_data_provider() = default;

    // Bus thread (one thread only): reads the JSON text of one bus message,
    // valid only during the call, into the draft; false drops the message.
    virtual bool read_message(boost::string_view _message, record_draft& _draft) const = 0;
    // Main loop: finishes a draft that read_message took and queues its record.
    virtual void on_message(record_draft& _draft) = 0;
};

}  // namespace orvix
