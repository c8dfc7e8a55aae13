#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "zmq_asio/context.h"
#include "zmq_asio/message.h"

namespace orvix {
namespace zmq_asio {

// The kinds of ZeroMQ socket that this library opens.
enum class socket_type
{
    sub,
    push,
    pull,
    pub,
    req,
    rep,
};

// "SUB", "PUSH", ...
const char* to_string(socket_type _type) noexcept;

// Flags of a send: `more` announces that further frames of the same
// multi-part message follow.
enum class send_flags
{
    none,
    more,
};

// A ZeroMQ socket whose receives complete on a Boost.Asio io_context.
//
// Thread model: a socket belongs to the one thread that runs its io_context;
// every call on it, and the destructor, must be made on that thread (or,
// before the io_context runs, on the thread that will run it). The
// io_context must be run by that one thread only. Different sockets may
// belong to different threads.
//
// Receiving: one asynchronous single-frame receive at a time
// (`async_receive`). Its handler always runs through the io_context, never
// from inside the call that starts, cancels or satisfies it. Readiness comes
// from libzmq's ZMQ_FD, waited on through a duplicate of that descriptor;
// libzmq's own descriptor is never closed here. ZMQ_FD only signals changes,
// so ZMQ_EVENTS is consulted before every wait and again after every send,
// receive and option change made through this class.
//
// Linger: a socket is opened with a finite linger so that closing it, and
// then ending its context, never hangs: 0 for SUB, PULL, REQ and REP (what
// they still hold is dropped at close), 1000 ms for PUSH and PUB (queued
// frames get up to one second to leave). `set_linger` changes it.
//
// Destruction (or `close`) with a receive pending completes its handler with
// boost::asio::error::operation_aborted through the io_context; when the
// io_context is destroyed without running again, the handler is destroyed
// without a call. State that pending waits need lives in a shared record
// that they hold only weakly, so nothing they run touches a closed socket.
//
// Errors of calls made directly are thrown as boost::system::system_error
// whose code is in `error_category()` (libzmq's numbers and texts), except
// where an overload takes a boost::system::error_code.
class socket
{
public:
    // The handler of `async_receive`: the error (none on success) and the frame
    // (empty on error).
    using receive_handler = std::function<void(const boost::system::error_code&, message)>;

    // Opens a socket of `_type` on `_context` (the process-wide context by
    // default). Throws boost::system::system_error when libzmq cannot open
    // one (too many sockets, for example).
    socket(boost::asio::io_context& _io_context, socket_type _type, context::ptr _context = context::get_default());
    ~socket();

    socket(const socket&) = delete;
    socket& operator=(const socket&) = delete;
    socket(socket&& _other) noexcept;
    socket& operator=(socket&& _other) noexcept;

    boost::asio::io_context& get_io_context() const noexcept { return *m_io_context; }
    socket_type get_type() const noexcept { return m_type; }
    bool is_open() const noexcept { return static_cast<bool>(m_state); }

    // Connects to, or binds, a ZeroMQ endpoint ("tcp://127.0.0.1:5555",
    // "inproc://name", "tcp://127.0.0.1:*" for any free port). An endpoint
    // that libzmq rejects throws (what(): "connect to <endpoint>: <libzmq's
    // text>", "bind to ..."), or sets `_error`. An unreachable peer is no
    // error: libzmq keeps connecting in the background.
    void connect(const std::string& _endpoint);
    void connect(const std::string& _endpoint, boost::system::error_code& _error);
    void bind(const std::string& _endpoint);
    void bind(const std::string& _endpoint, boost::system::error_code& _error);

    // The endpoint of the last connect or bind, with a wildcard port resolved
    // ("tcp://127.0.0.1:41234").
    std::string last_endpoint() const;

    // SUB only: receive the frames that begin with `_prefix` (the empty prefix
    // matches every frame), or stop receiving them. Subscriptions are counted:
    // a prefix subscribed twice needs two unsubscribes.
    void subscribe(std::string_view _prefix);
    void unsubscribe(std::string_view _prefix);

    // How long closing the socket may wait for queued outgoing frames
    // (negative waits for ever: avoid).
    void set_linger(std::chrono::milliseconds _linger);

    // How many received frames may wait in the socket (0: no limit); beyond
    // it libzmq stops reading from the peers. Takes effect for connections
    // made afterwards: set it before `connect` or `bind`.
    void set_receive_high_water_mark(int _frames);

    // Blocking send: waits until libzmq has queued the frame (a PUSH without a
    // peer, or at its high-water mark, waits for one). Throws on failure.
    void send(message _message, send_flags _flags = send_flags::none);

    // Non-blocking send: true when the frame was queued (`_message` is then
    // left empty); false when it cannot be queued now ("would block": no peer,
    // high-water mark reached), with `_message` unchanged for a later try.
    // Any other failure throws.
    bool try_send(message& _message, send_flags _flags = send_flags::none);
    bool try_send(message&& _message, send_flags _flags = send_flags::none);

    // Blocking receive of the next frame (for the further frames of a
    // multi-part message, see message::more). Throws on failure.
    message receive();

    // Non-blocking receive: false when no frame is waiting.
    bool try_receive(message& _message);

    // Starts a receive of one frame; `_handler` runs through the io_context
    // when a frame has arrived, on an error, or with
    // boost::asio::error::operation_aborted after `cancel`, `close` or the
    // destructor. Only one receive may be pending: a second one completes at
    // once (through the io_context) with boost::asio::error::already_started
    // and leaves the first pending. On PUSH and PUB it completes with
    // libzmq's "not supported" error; on a closed socket with ENOTSOCK. An
    // empty handler throws std::invalid_argument.
    void async_receive(receive_handler _handler);

    // Completes a pending receive with operation_aborted (through the
    // io_context). A frame already handed to a completing handler is not
    // taken back. The socket stays usable.
    void cancel();

    // Closes the socket now (idempotent); the destructor does the same.
    void close();

private:
    struct state;

    static zmq::context_t& native_context(context& _context) noexcept { return _context.m_context; }
    state& checked_state() const;

    boost::asio::io_context* m_io_context;
    socket_type m_type;
    std::shared_ptr<state> m_state;
};

}  // namespace zmq_asio
}  // namespace orvix
