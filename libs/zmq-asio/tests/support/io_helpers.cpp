/*
 * Lets a test drive an io_context by hand: run_until turns the context until a condition holds,
 * while a repeater or a receiver keeps one asynchronous operation pending on it. Both keep their
 * data in a shared state whose handler holds only a weak pointer and re-arms after its work, so
 * destroying the owner ends the chain. The handlers run only while something runs the context.
 */
#include "support/io_helpers.h"

namespace zmq_asio_test {

bool run_until(boost::asio::io_context& _io_context, const std::function<bool()>& _done, std::chrono::seconds _limit)
{
    const auto deadline = std::chrono::steady_clock::now() + _limit;
    while (!_done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // A context that ran out of work is stopped, and without the restart run_one_for would
        // return at once from then on. The 20 ms cap brings the loop back to the deadline check
        // when no handler becomes ready.
        _io_context.restart();
        _io_context.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct repeater::state
{
    state(boost::asio::io_context& _io_context, std::chrono::milliseconds _period, std::function<void()> _tick)
        : m_timer(_io_context)
        , m_period(_period)
        , m_tick(std::move(_tick))
    {
    }

    void arm(const std::shared_ptr<state>& _self)
    {
        // The timer inside the state holds this handler, so a shared pointer here would be a cycle
        // that keeps the state alive.
        std::weak_ptr<state> weak = _self;
        m_timer.expires_after(m_period);
        m_timer.async_wait([weak](const boost::system::error_code& _error) {
            const auto self = weak.lock();
            if (!self || _error) {
                return;
            }
            self->m_tick();
            // The next wait starts after the tick returns: with a period of 100 ms and a tick of
            // 30 ms, ticks start about 130 ms apart.
            self->arm(self);
        });
    }

    boost::asio::steady_timer m_timer;
    std::chrono::milliseconds m_period;
    std::function<void()> m_tick;
};

repeater::repeater(boost::asio::io_context& _io_context, std::chrono::milliseconds _period, std::function<void()> _tick)
    : m_state(std::make_shared<state>(_io_context, _period, std::move(_tick)))
{
    m_state->arm(m_state);
}

repeater::~repeater() = default;

struct receiver::state
{
    orvix::zmq_asio::socket* m_socket;
    std::function<void(const std::string&)> m_on_frame;
    std::vector<std::string> m_frames;
    boost::system::error_code m_error;

    void arm(const std::shared_ptr<state>& _self)
    {
        std::weak_ptr<state> weak = _self;
        m_socket->async_receive([weak](const boost::system::error_code& _error, orvix::zmq_asio::message _frame) {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            if (_error) {
                self->m_error = _error;
                return;
            }
            // Stored before the callback, so that frames() called from inside it already includes
            // this frame.
            self->m_frames.push_back(_frame.to_string());
            if (self->m_on_frame) {
                self->m_on_frame(self->m_frames.back());
            }
            self->arm(self);
        });
    }
};

receiver::receiver(orvix::zmq_asio::socket& _socket, std::function<void(const std::string&)> _on_frame)
    : m_state(std::make_shared<state>())
{
    m_state->m_socket = &_socket;
    m_state->m_on_frame = std::move(_on_frame);
    m_state->arm(m_state);
}

receiver::~receiver()
{
    // The socket is not owned and must still exist here.
    if (m_state->m_socket->is_open()) {
        m_state->m_socket->cancel();
    }
}

const std::vector<std::string>& receiver::frames() const
{
    return m_state->m_frames;
}

const boost::system::error_code& receiver::error() const
{
    return m_state->m_error;
}

bool receiver::failed() const
{
    return static_cast<bool>(m_state->m_error);
}

std::string bind_any_port(orvix::zmq_asio::socket& _socket)
{
    _socket.bind("tcp://127.0.0.1:*");
    return _socket.last_endpoint();
}

}  // namespace zmq_asio_test
