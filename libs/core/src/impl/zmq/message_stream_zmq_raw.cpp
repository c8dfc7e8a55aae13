#include "core/zmq/message_stream_zmq_raw.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/exception.h"
#include "core/source_location.h"

namespace orvix {
namespace libs {
namespace core {

namespace {

constexpr int bus_receive_high_water_mark = 320000;

// The most frames handed over in one turn of the loop when many are waiting:
// enough that starting a receive costs next to nothing per frame, few enough
// that timers, delivery reports and the other handlers get their turn soon.
constexpr std::size_t receive_batch = 64;

}  // namespace

// Holds the only owning pointer to its callback; the stream's map holds weak
// ones, so destroying the token ends delivery at once.
class message_stream_zmq_raw::subscription_impl : public message_stream::subscription
{
public:
    explicit subscription_impl(std::shared_ptr<callback> _callback)
        : m_callback(std::move(_callback))
    {
    }

private:
    std::shared_ptr<callback> m_callback;
};

message_stream_zmq_raw::message_stream_zmq_raw(boost::asio::io_context& _io_context, const component_logger& _logger,
                                               const std::string& _address)
    : m_callbacks(std::make_shared<callbacks_map>())
    , m_socket(_io_context, zmq_asio::socket_type::sub)
    , m_logger(_logger)
{
    // The bus does not wait for a busy subscriber: what the socket cannot
    // hold is lost. A few seconds of a busy site's traffic (tens of thousands
    // of positions a second) outlast a short stall of the loop, such as a
    // Redis round trip or a database page handed over.
    m_socket.set_receive_high_water_mark(bus_receive_high_water_mark);
    m_socket.connect(_address);
    // Nothing arrives before the first subscribe.
    setup_receive();
}

message_stream_zmq_raw::~message_stream_zmq_raw()
{
    try {
        m_socket.cancel();
    } catch (const boost::system::system_error& e) {
        m_logger.log_error(e.code(), CORE_LOCATION);
    } catch (...) {
        m_logger.log_exception(CORE_LOCATION);
    }
    m_socket.close();
    // A delivery in progress (this destructor called from a callback) keeps
    // the map until it returns; the cancelled receive finds it gone.
    m_callbacks.reset();
}

message_stream::subscription::ptr message_stream_zmq_raw::subscribe(boost::string_view _channel, callback _callback)
{
    CORE_CHECK(_callback);
    std::string channel(_channel.data(), _channel.size());
    auto found = m_callbacks->find(channel);
    if (found == m_callbacks->end()) {
        // Subscribe the socket first: a channel in the map is taken to be
        // subscribed, so a failure must not leave it there.
        m_socket.subscribe(channel);
        found = m_callbacks->emplace(std::move(channel), callbacks_vector()).first;
    }
    auto shared_callback = std::make_shared<callback>(std::move(_callback));
    found->second.push_back(shared_callback);
    return std::make_unique<subscription_impl>(std::move(shared_callback));
}

void message_stream_zmq_raw::setup_receive()
{
    std::weak_ptr<callbacks_map> weak_callbacks = m_callbacks;
    const component_logger& logger = m_logger;
    m_socket.async_receive([weak_callbacks, &logger, this](const boost::system::error_code& _error,
                                                           zmq_asio::message _frame) {
        if (_error) {
            // A receive error ends receiving for good; the cancellation made
            // by the destructor is no error.
            if (_error != boost::asio::error::operation_aborted) {
                logger.log_error(_error, CORE_LOCATION);
            }
            return;
        }
        // A frame handed over just before the stream was destroyed finds it
        // gone: nothing of the stream may be touched then.
        if (weak_callbacks.expired()) {
            return;
        }
        deliver_waiting(weak_callbacks, logger, std::move(_frame));
    });
}

void message_stream_zmq_raw::deliver_waiting(const std::weak_ptr<callbacks_map>& _weak_callbacks,
                                             const component_logger& _logger, zmq_asio::message _frame)
{
    // Any callback may destroy this stream: `this` is used only while the map
    // that the stream owns is still there.
    const auto alive = [&_weak_callbacks]() { return !_weak_callbacks.expired(); };
    std::size_t delivered = 0;
    for (;;) {
        try {
            // Keeps the map alive while the frame is delivered.
            const std::shared_ptr<callbacks_map> callbacks = _weak_callbacks.lock();
            if (!callbacks) {
                return;
            }
            const std::string_view frame = _frame.view();
            process_message(boost::string_view(frame.data(), frame.size()));
        } catch (...) {
            // The frames still waiting are delivered on a later turn: neither
            // an exception from a callback nor anything else it does stops the
            // stream. A failure to start that receive is logged, so that it
            // cannot hide the callback's.
            try {
                if (alive()) {
                    setup_receive();
                }
            } catch (...) {
                _logger.log_exception(CORE_LOCATION);
            }
            throw;
        }
        if (!alive()) {
            return;
        }
        // A stopped loop runs no more callbacks; a full batch lets the loop's
        // other handlers have their turn first.
        if (++delivered == receive_batch || m_socket.get_io_context().stopped()) {
            break;
        }
        try {
            if (!m_socket.try_receive(_frame)) {
                break;
            }
        } catch (const boost::system::system_error& e) {
            // As for a receive that fails while waiting: receiving ends.
            _logger.log_error(e.code(), CORE_LOCATION);
            return;
        }
    }
    // Waits for the next frame, or hands the next waiting one over through
    // the loop, behind the handlers already queued.
    setup_receive();
}

void message_stream_zmq_raw::process_message(boost::string_view _frame)
{
    const auto callbacks = find_callbacks(_frame);
    if (!callbacks) {
        return;
    }
    // A callback may destroy this stream: from here on only the channel's
    // vector is touched, which the delivering receive keeps alive.
    call_callbacks(*callbacks, _frame);
    remove_expired_callbacks(*callbacks);
}

boost::optional<message_stream_zmq_raw::callbacks_vector&>
message_stream_zmq_raw::find_callbacks(boost::string_view _frame)
{
    // Every prefix of the frame orders before or equal to it: the walk stops
    // at the first key that orders after the frame.
    for (auto& entry : *m_callbacks) {
        const std::string& channel = entry.first;
        if (boost::string_view(channel) > _frame) {
            break;
        }
        if (_frame.starts_with(channel)) {
            return entry.second;
        }
    }
    return boost::none;
}

void message_stream_zmq_raw::call_callbacks(const callbacks_vector& _callbacks, boost::string_view _frame)
{
    // Callbacks may subscribe while the walk goes on, which appends to the
    // vector and may move its items: walk by index, up to the count before
    // the walk, so that a callback subscribed during this delivery gets the
    // next frame on. Nothing is removed before the walk ends; a dropped
    // token only leaves its item expired.
    const std::size_t count = _callbacks.size();
    for (std::size_t i = 0; i < count; ++i) {
        // The locked pointer keeps the callback alive until it returns, even
        // when its token is destroyed during the call.
        if (const std::shared_ptr<callback> cb = _callbacks[i].lock()) {
            (*cb)(_frame);
        }
    }
}

void message_stream_zmq_raw::remove_expired_callbacks(callbacks_vector& _callbacks)
{
    _callbacks.erase(std::remove_if(_callbacks.begin(), _callbacks.end(),
                                    [](const std::weak_ptr<callback>& _callback) { return _callback.expired(); }),
                     _callbacks.end());
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
