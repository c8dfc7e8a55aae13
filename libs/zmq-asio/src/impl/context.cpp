/*
 * Makes ZeroMQ contexts held by shared pointers, one of them a process-wide default created on
 * first use.
 */
#include "zmq_asio/context.h"

namespace orvix {
namespace zmq_asio {

context::context(int _io_threads)
    : m_context(_io_threads)
{
}

context::ptr context::create(int _io_threads)
{
    return ptr(new context(_io_threads));
}

context::ptr context::get_default()
{
    static const ptr instance = create();
    return instance;
}

}  // namespace zmq_asio
}  // namespace orvix
