#include "core/impl/timer_impl.h"

namespace orvix {
namespace libs {
namespace core {

timer_impl::timer_impl(boost::asio::io_context& _io_context, const component_logger& _logger, time_point _time_point,
                       callback _callback)
    : m_timer(_io_context)
    , m_logger(_logger)
    , m_data(std::make_shared<shared_data>(std::move(_callback)))
{
    reset_impl(_time_point);
}

timer_impl::~timer_impl()
{
    // The pending completion finds the shared data gone and does nothing.
    m_data.reset();
    boost::system::error_code ignored;
    m_timer.cancel(ignored);
}

bool timer_impl::is_waiting() const
{
    return m_data->m_waiting;
}

void timer_impl::reset(time_point _time_point)
{
    reset_impl(_time_point);
}

void timer_impl::stop()
{
    m_data->m_waiting = false;
    ++m_data->m_generation;
    m_time_point = time_point();
    boost::system::error_code ignored;
    m_timer.cancel(ignored);
}

void timer_impl::reset_impl(time_point _time_point)
{
    stop();
    m_timer.expires_at(_time_point);
    m_time_point = _time_point;
    const uint64_t generation = ++m_data->m_generation;
    const component_logger* logger = &m_logger;
    std::weak_ptr<shared_data> weak_data = m_data;
    m_timer.async_wait([logger, generation, _time_point, weak_data](const boost::system::error_code& _error) {
        // Kept alive until the callback returns, even if the callback
        // destroys its own timer.
        const auto data = weak_data.lock();
        const bool current = data && data->m_generation == generation;
        if (current) {
            data->m_waiting = false;
        }
        if (_error) {
            if (_error != boost::asio::error::operation_aborted) {
                logger->log_error(_error, CORE_LOCATION);
            }
            return;
        }
        // Neither stopped nor re-armed since this wait began.
        if (current && data->m_callback) {
            data->m_callback(_time_point);
        }
    });
    m_data->m_waiting = true;
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
