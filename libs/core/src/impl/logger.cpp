#include "core/logger.h"

#include <memory>
#include <mutex>
#include <string>
#include <syslog.h>

#include <zmq.hpp>

#include "debug_socket_sender.h"
#include "log_levels.h"

namespace orvix {
namespace libs {
namespace core {

logger::logger(const std::string& _module_name, const std::string& _component_name)
    : component_logger(*this, _module_name, _component_name)
    , m_module_name(_module_name)
    , m_debug_socket(std::make_unique<debug_socket>())
{
    m_debug_socket->m_debug_socket.set(zmq::sockopt::linger, debug_socket::linger_ms);
    m_debug_socket->m_debug_socket.set(zmq::sockopt::sndtimeo, debug_socket::send_wait_ms);
    openlog(m_module_name.c_str(), 0, LOG_USER);
    set_debug(false);
    info("Starting %1%") % m_module_name;
}

logger::~logger()
{
    closelog();
    try {
        m_debug_socket->stop_sender();
        {
            std::lock_guard<std::mutex> lock(m_debug_socket->m_socket_mutex);
            m_debug_socket->m_debug_socket.close();
        }
        // Waits until the queued records are delivered or the linger is over.
        m_debug_socket->m_zmq_context.close();
    } catch (...) {
        // Nothing can be reported any more.
    }
}

void logger::set_debug(bool _debug)
{
    closelog();
    openlog(m_module_name.c_str(), _debug ? LOG_PERROR : 0, LOG_USER);
    setlogmask(LOG_UPTO(_debug ? LOG_DEBUG : LOG_INFO));
    m_debug = _debug;
}

void logger::connect(std::string _address)
{
    {
        std::lock_guard<std::mutex> lock(m_debug_socket->m_socket_mutex);
        m_debug_socket->m_debug_socket.connect(_address);
        m_debug_socket->start_sender();
    }
    m_debug_socket->m_connected = true;
    debug("Connected to socket");
}

void logger::write(int _log_level, const std::string& _syslog_line, const socket_message& _socket_message) const noexcept
{
    // Outside debug mode the mask set above drops a debug record; syslog()
    // would only find that out under its global lock, once per record.
    if (_log_level != level_debug || is_debug()) {
        syslog(_log_level, "%s", _syslog_line.c_str());
    }
    if (!is_writing_to_socket() || !m_debug_socket->m_connected.load(std::memory_order_acquire)) {
        return;
    }
    try {
        m_debug_socket->hand_over(_socket_message);
    } catch (...) {
        // Lost for the socket only; syslog has it already.
    }
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
