/*
 * Connects libzmq sockets to a boost::asio io_context. A socket owns a shared state holding the
 * libzmq socket, a duplicate of its readiness descriptor and at most one pending receive handler.
 * async_receive() stores the handler and calls evaluate(), which either takes a waiting frame and
 * passes it to complete(), or arms a wait on the descriptor that calls evaluate() again. The other
 * operations also end in evaluate(), because a libzmq call may use up the signal that the pending
 * receive depends on. close() detaches the state, aborts the receive and closes the libzmq socket.
 */
#include "zmq_asio/socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "zmq_asio/error.h"

namespace orvix {
namespace zmq_asio {

namespace detail {

// Reaches the libzmq frame inside a message.
struct message_access
{
    static zmq_msg_t* handle(message& _message) noexcept { return _message.m_message.handle(); }
};

}  // namespace detail

namespace {

using detail::message_access;

int zmq_kind(socket_type _type)
{
    switch (_type) {
    case socket_type::sub:
        return ZMQ_SUB;
    case socket_type::push:
        return ZMQ_PUSH;
    case socket_type::pull:
        return ZMQ_PULL;
    case socket_type::pub:
        return ZMQ_PUB;
    case socket_type::req:
        return ZMQ_REQ;
    case socket_type::rep:
        return ZMQ_REP;
    }
    // Reached only by a value outside the enumeration. open_socket() catches just zmq::error_t, so
    // this exception passes through it unchanged.
    throw std::invalid_argument("zmq_asio::socket: unknown socket type " + std::to_string(static_cast<int>(_type)));
}

// Sockets that send get a second to hand over what they queued; the others
// have nothing worth waiting for at close.
std::chrono::milliseconds default_linger(socket_type _type)
{
    switch (_type) {
    case socket_type::push:
    case socket_type::pub:
        return std::chrono::milliseconds(1000);
    default:
        return std::chrono::milliseconds(0);
    }
}

// async_receive() refuses the two send-only types with this test; they never report ZMQ_POLLIN, so
// a receive on them would stay pending.
bool can_receive(socket_type _type)
{
    return _type != socket_type::push && _type != socket_type::pub;
}

int zmq_send_flags(send_flags _flags)
{
    return _flags == send_flags::more ? ZMQ_SNDMORE : 0;
}

zmq::socket_t open_socket(zmq::context_t& _context, socket_type _type)
{
    try {
        return zmq::socket_t(_context, zmq_kind(_type));
    } catch (const zmq::error_t& _error) {
        throw_error(make_error_code(_error.num()), std::string("open ") + to_string(_type) + " socket");
    }
}

void set_linger_option(void* _socket, std::chrono::milliseconds _linger)
{
    const auto count = _linger.count();
    // ZMQ_LINGER takes an int, so the count is clamped: 250 stays 250, 3000000000 becomes
    // 2147483647, and any negative count becomes -1.
    const int value = count < 0 ? -1 : count > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(count);
    if (zmq_setsockopt(_socket, ZMQ_LINGER, &value, sizeof(value)) != 0) {
        throw_error(last_error(), "zmq set linger");
    }
}

// A duplicate of the socket's ZMQ_FD, owned by the caller.
int duplicate_readiness_descriptor(void* _socket)
{
    int fd = -1;
    std::size_t size = sizeof(fd);
    if (zmq_getsockopt(_socket, ZMQ_FD, &fd, &size) != 0) {
        throw_error(last_error(), "zmq get ZMQ_FD");
    }
    // The asio descriptor closes what it is given, and libzmq closes its own descriptor, so each
    // needs a separate one. The close-on-exec flag keeps the duplicate out of programs started by
    // this process.
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        throw boost::system::system_error(errno, boost::system::system_category(), "dup of ZMQ_FD");
    }
    return duplicate;
}

}  // namespace

const char* to_string(socket_type _type) noexcept
{
    switch (_type) {
    case socket_type::sub:
        return "SUB";
    case socket_type::push:
        return "PUSH";
    case socket_type::pull:
        return "PULL";
    case socket_type::pub:
        return "PUB";
    case socket_type::req:
        return "REQ";
    case socket_type::rep:
        return "REP";
    }
    return "unknown";
}

// What a socket and its pending readiness wait share. The wait holds it
// weakly: once the socket has let it go, the wait's handler does nothing.
struct socket::state : std::enable_shared_from_this<state>
{
    // The socket is opened from the member m_context, since the parameter _context has already
    // been moved from at that point.
    state(boost::asio::io_context& _io_context, socket_type _type, context::ptr _context)
        : m_io_context(_io_context)
        , m_context(std::move(_context))
        , m_socket(open_socket(native_context(*m_context), _type))
        , m_descriptor(_io_context)
    {
        set_linger_option(handle(), default_linger(_type));
        const int duplicate = duplicate_readiness_descriptor(handle());
        try {
            // Until assign() succeeds nothing owns the duplicate, so a failure has to close it
            // here.
            m_descriptor.assign(duplicate);
        } catch (...) {
            ::close(duplicate);
            throw;
        }
    }

    void* handle() noexcept { return m_socket.handle(); }

    // Satisfies the pending receive if a frame is waiting, else makes sure a
    // readiness wait is armed. Called after every call into libzmq, since
    // any of them may have taken the descriptor's signal. `_from_loop` is
    // true only in a handler that the io_context runs, where the receive's
    // handler may be called at once instead of through another turn.
    void evaluate(bool _from_loop = false)
    {
        // Without a pending receive there is nothing to do, and frames stay queued in libzmq.
        // Otherwise the loop repeats until the receive is completed with a frame or an error, or a
        // wait is armed.
        while (m_handler) {
            int events = 0;
            std::size_t size = sizeof(events);
            if (zmq_getsockopt(handle(), ZMQ_EVENTS, &events, &size) != 0) {
                const int error = zmq_errno();
                if (error == EINTR) {
                    continue;
                }
                complete(make_error_code(error), message(), _from_loop);
                return;
            }
            // The descriptor signals a change of state, not that a frame is present. Waiting is
            // therefore right only after ZMQ_EVENTS has shown no input; with a frame already
            // queued, the signal might never come.
            if ((events & ZMQ_POLLIN) == 0) {
                arm_wait();
                return;
            }
            message frame;
            // The result is the frame's size, so 0 is an empty frame and counts as success.
            if (zmq_msg_recv(message_access::handle(frame), handle(), ZMQ_DONTWAIT) >= 0) {
                complete(boost::system::error_code(), std::move(frame), _from_loop);
                return;
            }
            const int error = zmq_errno();
            // EAGAIN means the reported frame could not be taken after all, and EINTR that a
            // signal interrupted the call; both go back to reading ZMQ_EVENTS.
            if (error != EAGAIN && error != EINTR) {
                complete(make_error_code(error), message(), _from_loop);
                return;
            }
        }
    }

    void arm_wait()
    {
        // One wait is enough for any number of evaluate() calls. The flag also stays true after a
        // cancel until the aborted handler has run: if cancel() is followed at once by
        // async_receive(), no second wait starts here, and the aborted handler calls evaluate()
        // for the new receive.
        if (m_waiting) {
            return;
        }
        m_waiting = true;
        std::weak_ptr<state> weak = shared_from_this();
        m_descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read, [weak](const boost::system::error_code& _error) {
            // Besides detecting a closed socket, the lock keeps the state alive until this handler
            // returns, even if the receive handler closes or destroys the socket.
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            // Cleared before evaluate(), or arm_wait() would think a wait is still running and not
            // start the next one.
            self->m_waiting = false;
            if (!self->m_handler) {
                return;
            }
            // An aborted wait was cancelled by us while a new receive may
            // already be waiting for it: look again.
            if (_error && _error != boost::asio::error::operation_aborted) {
                self->complete(_error, message(), true);
                return;
            }
            self->evaluate(true);
        });
    }

    // Hands the pending receive its result: through the io_context, or
    // directly when already in a handler that the io_context runs (a
    // readiness wait's), which saves a turn per wake-up. Nothing of the
    // state is touched after the handler ran: it may close the socket.
    void complete(const boost::system::error_code& _error, message _frame, bool _from_loop = false)
    {
        // The handler leaves the state before it runs, so it can call async_receive() again
        // without getting already_started. Clearing m_handler explicitly makes the tests for a
        // pending receive fail whatever the move left behind.
        receive_handler handler = std::move(m_handler);
        m_handler = nullptr;
        if (m_waiting) {
            // No receive needs the wait now; do not keep the io_context busy.
            boost::system::error_code ignored;
            m_descriptor.cancel(ignored);
        }
        if (_from_loop) {
            handler(_error, std::move(_frame));
            return;
        }
        // Posting keeps the handler from running inside the call that completed it, such as
        // async_receive() or send().
        boost::asio::post(m_io_context, [handler = std::move(handler), _error, frame = std::move(_frame)]() mutable {
            handler(_error, std::move(frame));
        });
    }

    void shutdown()
    {
        // Closes only our duplicate; libzmq's descriptor goes with its socket.
        boost::system::error_code ignored;
        m_descriptor.close(ignored);
        // With the flag cleared, complete() does not try to cancel a wait on the descriptor just
        // closed.
        m_waiting = false;
        if (m_handler) {
            // Posted rather than called directly, so user code does not run before the libzmq
            // socket is closed below.
            complete(boost::asio::error::operation_aborted, message());
        }
        m_socket.close();
    }

    boost::asio::io_context& m_io_context;
    // Members are destroyed in reverse order, so the descriptor and the socket go before this
    // reference to their context. Keep m_context declared ahead of m_socket.
    context::ptr m_context;
    zmq::socket_t m_socket;
    boost::asio::posix::stream_descriptor m_descriptor;
    receive_handler m_handler;
    bool m_waiting = false;
};

socket::socket(boost::asio::io_context& _io_context, socket_type _type, context::ptr _context)
    : m_io_context(&_io_context)
    , m_type(_type)
{
    if (!_context) {
        throw std::invalid_argument("zmq_asio::socket: no context");
    }
    m_state = std::make_shared<state>(_io_context, _type, std::move(_context));
}

socket::~socket()
{
    close();
}

// m_io_context is copied, not cleared, so async_receive() on the moved-from socket can still post
// its ENOTSOCK result. Every other operation there finds m_state empty and treats the socket as
// closed.
socket::socket(socket&& _other) noexcept
    : m_io_context(_other.m_io_context)
    , m_type(_other.m_type)
    , m_state(std::move(_other.m_state))
{
}

socket& socket::operator=(socket&& _other) noexcept
{
    if (this != &_other) {
        // The target's own socket is closed first, which aborts its pending receive, before it
        // takes over the other state.
        close();
        m_io_context = _other.m_io_context;
        m_type = _other.m_type;
        m_state = std::move(_other.m_state);
    }
    return *this;
}

// Gives the throwing operations one answer for a closed or moved-from socket: ENOTSOCK.
socket::state& socket::checked_state() const
{
    if (!m_state) {
        throw_error(make_error_code(ENOTSOCK), "zmq socket closed");
    }
    return *m_state;
}

void socket::connect(const std::string& _endpoint, boost::system::error_code& _error)
{
    if (!m_state) {
        _error = make_error_code(ENOTSOCK);
        return;
    }
    // The error is captured before evaluate(), whose own libzmq calls could replace the error
    // number. evaluate() runs after a failure too, as the failed call may still have taken the
    // signal.
    _error = zmq_connect(m_state->handle(), _endpoint.c_str()) == 0 ? boost::system::error_code() : last_error();
    m_state->evaluate();
}

void socket::connect(const std::string& _endpoint)
{
    boost::system::error_code error;
    connect(_endpoint, error);
    if (error) {
        throw_error(error, "connect to " + _endpoint);
    }
}

void socket::bind(const std::string& _endpoint, boost::system::error_code& _error)
{
    if (!m_state) {
        _error = make_error_code(ENOTSOCK);
        return;
    }
    // Same order as in connect(): keep the error, then look after the pending receive.
    _error = zmq_bind(m_state->handle(), _endpoint.c_str()) == 0 ? boost::system::error_code() : last_error();
    m_state->evaluate();
}

void socket::bind(const std::string& _endpoint)
{
    boost::system::error_code error;
    bind(_endpoint, error);
    if (error) {
        throw_error(error, "bind to " + _endpoint);
    }
}

// After a bind to a wildcard port this returns the endpoint with the port actually chosen.
std::string socket::last_endpoint() const
{
    state& st = checked_state();
    char buffer[1024] = {};
    std::size_t size = sizeof(buffer);
    if (zmq_getsockopt(st.handle(), ZMQ_LAST_ENDPOINT, buffer, &size) != 0) {
        throw_error(last_error(), "zmq get last endpoint");
    }
    buffer[sizeof(buffer) - 1] = '\0';
    return std::string(buffer);
}

void socket::subscribe(std::string_view _prefix)
{
    state& st = checked_state();
    // The prefix goes in with its length, so it needs no terminator and may contain zero bytes. An
    // empty prefix matches every message.
    const int rc = zmq_setsockopt(st.handle(), ZMQ_SUBSCRIBE, _prefix.data(), _prefix.size());
    const auto error = rc == 0 ? boost::system::error_code() : last_error();
    st.evaluate();
    if (error) {
        throw_error(error, "zmq subscribe");
    }
}

void socket::unsubscribe(std::string_view _prefix)
{
    state& st = checked_state();
    const int rc = zmq_setsockopt(st.handle(), ZMQ_UNSUBSCRIBE, _prefix.data(), _prefix.size());
    const auto error = rc == 0 ? boost::system::error_code() : last_error();
    st.evaluate();
    if (error) {
        throw_error(error, "zmq unsubscribe");
    }
}

void socket::set_linger(std::chrono::milliseconds _linger)
{
    state& st = checked_state();
    set_linger_option(st.handle(), _linger);
    st.evaluate();
}

// libzmq applies this limit to connections made afterwards, so set it before connect() or bind().
void socket::set_receive_high_water_mark(int _frames)
{
    state& st = checked_state();
    if (zmq_setsockopt(st.handle(), ZMQ_RCVHWM, &_frames, sizeof(_frames)) != 0) {
        throw_error(last_error(), "zmq set receive high-water mark");
    }
    st.evaluate();
}

// Blocks while libzmq cannot queue the frame, and retries when a signal interrupts the call. The
// message is taken by value, so after an exception the caller has it only if a copy was passed.
void socket::send(message _message, send_flags _flags)
{
    state& st = checked_state();
    for (;;) {
        if (zmq_msg_send(message_access::handle(_message), st.handle(), zmq_send_flags(_flags)) >= 0) {
            break;
        }
        const auto error = last_error();
        if (error.value() == EINTR) {
            continue;
        }
        // Runs before the throw, so a pending receive keeps its wake-up even when sending fails.
        st.evaluate();
        throw_error(error, "zmq send");
    }
    st.evaluate();
}

// Never blocks. False means only that the frame cannot be queued now (EAGAIN); the message then
// keeps its content and can be offered again. Other errors are thrown.
bool socket::try_send(message& _message, send_flags _flags)
{
    state& st = checked_state();
    for (;;) {
        if (zmq_msg_send(message_access::handle(_message), st.handle(), zmq_send_flags(_flags) | ZMQ_DONTWAIT) >= 0) {
            st.evaluate();
            return true;
        }
        const auto error = last_error();
        if (error.value() == EINTR) {
            continue;
        }
        st.evaluate();
        if (error.value() == EAGAIN) {
            return false;
        }
        throw_error(error, "zmq send");
    }
}

bool socket::try_send(message&& _message, send_flags _flags)
{
    // Uses the overload above, so on false the caller's object still holds its content although it
    // was passed as an rvalue.
    return try_send(static_cast<message&>(_message), _flags);
}

// Blocks until a frame arrives. It competes with a pending async_receive() for the same queue, so
// a frame returned here does not reach that handler.
message socket::receive()
{
    state& st = checked_state();
    message frame;
    for (;;) {
        if (zmq_msg_recv(message_access::handle(frame), st.handle(), 0) >= 0) {
            break;
        }
        const auto error = last_error();
        if (error.value() == EINTR) {
            continue;
        }
        st.evaluate();
        throw_error(error, "zmq receive");
    }
    st.evaluate();
    return frame;
}

bool socket::try_receive(message& _message)
{
    state& st = checked_state();
    message frame;
    for (;;) {
        if (zmq_msg_recv(message_access::handle(frame), st.handle(), ZMQ_DONTWAIT) >= 0) {
            st.evaluate();
            // Assigned only on success; when the result is false or an exception is thrown, the
            // caller's message is unchanged.
            _message = std::move(frame);
            return true;
        }
        const auto error = last_error();
        if (error.value() == EINTR) {
            continue;
        }
        st.evaluate();
        if (error.value() == EAGAIN) {
            return false;
        }
        throw_error(error, "zmq receive");
    }
}

void socket::async_receive(receive_handler _handler)
{
    if (!_handler) {
        throw std::invalid_argument("zmq_asio::socket::async_receive: empty handler");
    }
    // An empty handler throws, but the other refusals are posted to the handler like a normal
    // result. The closed check comes first because the next one reads m_state. A second receive is
    // refused while one is pending, and the first stays in place.
    boost::system::error_code refusal;
    if (!m_state) {
        refusal = make_error_code(ENOTSOCK);
    } else if (m_state->m_handler) {
        refusal = boost::asio::error::already_started;
    } else if (!can_receive(m_type)) {
        refusal = make_error_code(ENOTSUP);
    }
    if (refusal) {
        boost::asio::post(*m_io_context, [handler = std::move(_handler), refusal]() { handler(refusal, message()); });
        return;
    }
    m_state->m_handler = std::move(_handler);
    // A frame that is already queued completes the receive now, though its handler still runs
    // through the io_context.
    m_state->evaluate();
}

// Ends only the pending receive, with operation_aborted; the socket stays open and can receive
// again. Without a pending receive nothing happens.
void socket::cancel()
{
    if (m_state && m_state->m_handler) {
        m_state->complete(boost::asio::error::operation_aborted, message());
    }
}

void socket::close()
{
    // The state is detached first, so the socket already counts as closed while shutdown() runs,
    // and a second close() finds nothing to do. The local pointer keeps the state alive until
    // shutdown() is done.
    const std::shared_ptr<state> closing = std::move(m_state);
    m_state.reset();
    if (closing) {
        closing->shutdown();
    }
}

}  // namespace zmq_asio
}  // namespace orvix
