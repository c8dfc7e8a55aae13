#include "redis/sync_context.h"

#include <string>

#include "core/exception.h"

namespace orvix {
namespace libs {
namespace core {
namespace redis {

sync_context::sync_context(events_loop& _events_loop, const component_logger& _logger, boost::string_view _ip,
                           int _port, boost::string_view _password, int _db)
    : m_events_loop(_events_loop)
    , m_logger(_logger)
{
    const std::string ip(_ip.data(), _ip.size());
    const timeval connect_timeout{ 1, 500000 };
    m_context_ptr.reset(redisConnectWithTimeout(ip.c_str(), _port, connect_timeout));
    if (!m_context_ptr || m_context_ptr->err != 0) {
        const std::string reason = m_context_ptr ? std::string(m_context_ptr->errstr) : "can't allocate redis context";
        m_context_ptr.reset();
        throw exception("Connection error: " + reason, CORE_LOCATION);
    }

    if (!_password.empty()) {
        std::vector<const char*> argv{ "AUTH", _password.data() };
        std::vector<std::size_t> argv_len{ 4, _password.size() };
        run_command(argv, argv_len);
    }

    const std::string db = std::to_string(_db);
    std::vector<const char*> argv{ "SELECT", db.c_str() };
    std::vector<std::size_t> argv_len{ 6, db.size() };
    run_command(argv, argv_len);
}

reply sync_context::run_command(std::vector<const char*>& _argv, std::vector<std::size_t>& _argv_len)
{
    if (_argv.empty() || _argv.size() != _argv_len.size()) {
        throw exception("Command: empty or malformed argument list", CORE_LOCATION);
    }
    const std::string name(_argv.front(), _argv_len.front());

    void* record = redisCommandArgv(m_context_ptr.get(), static_cast<int>(_argv.size()), _argv.data(),
                                    _argv_len.data());
    if (record == nullptr) {
        // The connection failed or was lost; the library keeps it failed.
        const char* reason = m_context_ptr->err != 0 ? m_context_ptr->errstr : "no reply";
        throw exception("Command: " + name + ", error: connection failed: " + reason, CORE_LOCATION);
    }

    reply result(static_cast<redisReply*>(record));
    if (result.get_type() == reply_type::ERROR) {
        throw exception("Command: " + name + ", error: " + result.to_string(), CORE_LOCATION);
    }
    return result;
}

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
