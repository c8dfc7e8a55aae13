#pragma once

#include <memory>
#include <string>

#include "core/async_operation_handle.h"
#include "core/redis/reply.h"

namespace orvix {
namespace libs {
namespace core {
namespace redis {

// A prepared command: its name and arguments. Nothing is sent until it is
// executed. It refers to its context's connections: the context must outlive
// the command, and the command every restart of its asynchronous handles.
class command
{
public:
    using ptr = std::unique_ptr<command>;

    virtual ~command() = default;

    // Appends one argument (any bytes, zero bytes included).
    virtual command& add_argument(std::string _argument) = 0;

    // Sends the command on the blocking connection and waits for the reply;
    // an error reply is thrown ("Command: <name>, error: <server's text>").
    virtual reply execute() = 0;

    // Sends the command on the asynchronous connection; the reply, of any
    // type (an error reply included, a nil reply when the connection went
    // away), reaches the handle's callback on the context's loop. Restarting
    // the handle sends the command again.
    virtual async_operation_handle<reply>::ptr execute_async() = 0;
};

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
