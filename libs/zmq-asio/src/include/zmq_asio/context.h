#pragma once

#include <memory>

#include <zmq.hpp>

namespace orvix {
namespace zmq_asio {

class socket;

// A ZeroMQ context: libzmq's I/O threads and the namespace of "inproc"
// endpoints.
//
// One context serves the whole process: `get_default()` gives the
// process-wide context, made on first use, and every socket is made on it
// unless it is given another one. A separate context (`create()`) is only
// needed to keep "inproc" endpoints apart.
//
// Every socket holds its context through `ptr`, so a context ends only after
// its last socket is closed; ending it (zmq_ctx_term) then waits at most for
// the sockets' linger, which the sockets always set to a finite time, so it
// cannot hang. The process-wide context ends at exit unless a socket still
// lives then.
//
// The context itself is thread-safe; its sockets are not (see socket.h).
class context
{
public:
    using ptr = std::shared_ptr<context>;

    // A new context with `_io_threads` libzmq I/O threads.
    static ptr create(int _io_threads = 1);

    // The process-wide context (made on first use; thread-safe).
    static ptr get_default();

    context(const context&) = delete;
    context& operator=(const context&) = delete;
    ~context() = default;

private:
    friend class socket;

    explicit context(int _io_threads);

    zmq::context_t m_context;
};

}  // namespace zmq_asio
}  // namespace orvix
