#include "redis/sync_context.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/exception.h"
#include "core/source_location.h"

namespace orvix {
namespace libs {
namespace core {
namespace redis {

namespace {

timeval to_timeval(std::chrono::milliseconds _duration)
{
    timeval result{};
    result.tv_sec = static_cast<decltype(result.tv_sec)>(_duration.count() / 1000);
    result.tv_usec = static_cast<decltype(result.tv_usec)>((_duration.count() % 1000) * 1000);
    return result;
}

// Why the library gave no reply. A read that hits the socket's time-out fails
// as one that would block, which the library reports as an I/O error.
std::string failure_of(const redisContext& _context)
{
    if (_context.err == 0) {
        return "no reply";
    }
    if (_context.err == REDIS_ERR_IO && std::strcmp(_context.errstr, std::strerror(EAGAIN)) == 0) {
        return "no answer within " + std::to_string(sync_context::command_timeout.count()) + " ms";
    }
    return _context.errstr;
}

// One exchange. An error reply is thrown; so is no reply at all, after which
// the connection is of no further use (a late reply would answer the next
// command), which `_lost` tells.
reply exchange(redisContext& _context, std::vector<const char*>& _argv, std::vector<std::size_t>& _argv_len,
               const std::string& _name, bool& _lost)
{
    void* record = redisCommandArgv(&_context, static_cast<int>(_argv.size()), _argv.data(), _argv_len.data());
    if (record == nullptr) {
        _lost = true;
        throw exception("Command: " + _name + ", error: connection failed: " + failure_of(_context), CORE_LOCATION);
    }
    reply result(static_cast<redisReply*>(record));
    if (result.get_type() == reply_type::ERROR) {
        throw exception("Command: " + _name + ", error: " + result.to_string(), CORE_LOCATION);
    }
    return result;
}

}  // namespace

sync_context::sync_context(events_loop& _events_loop, const component_logger& _logger, boost::string_view _ip,
                           int _port, boost::string_view _password, int _db)
    : m_events_loop(_events_loop)
    , m_logger(_logger)
    , m_ip(_ip.data(), _ip.size())
    , m_port(_port)
    , m_password(_password.data(), _password.size())
    , m_db(_db)
    , m_context_ptr(open(std::chrono::milliseconds(1500)))
{
}

sync_context::context_ptr sync_context::open(std::chrono::milliseconds _connect_timeout) const
{
    context_ptr context(redisConnectWithTimeout(m_ip.c_str(), m_port, to_timeval(_connect_timeout)));
    if (!context || context->err != 0) {
        const std::string reason = context ? std::string(context->errstr) : "can't allocate redis context";
        throw exception("Connection error: " + reason, CORE_LOCATION);
    }
    // From here on no exchange waits longer than the time-out.
    if (redisSetTimeout(context.get(), to_timeval(command_timeout)) != REDIS_OK) {
        throw exception("Connection error: cannot set the time-out: " + std::string(context->errstr), CORE_LOCATION);
    }

    bool lost = false;
    if (!m_password.empty()) {
        std::vector<const char*> argv{ "AUTH", m_password.data() };
        std::vector<std::size_t> argv_len{ 4, m_password.size() };
        exchange(*context, argv, argv_len, "AUTH", lost);
    }
    const std::string db = std::to_string(m_db);
    std::vector<const char*> argv{ "SELECT", db.c_str() };
    std::vector<std::size_t> argv_len{ 6, db.size() };
    exchange(*context, argv, argv_len, "SELECT", lost);
    return context;
}

void sync_context::reconnect(const std::string& _name)
{
    const auto now = std::chrono::steady_clock::now();
    if (now < m_next_attempt) {
        throw exception("Command: " + _name + ", error: no connection to the redis server", CORE_LOCATION);
    }
    m_next_attempt = now + min_retry_period;
    try {
        // A short connect time-out too: a server that drops packets would
        // otherwise hold the loop for the whole connect.
        m_context_ptr = open(command_timeout);
    } catch (const exception& e) {
        back_off(now);
        // The loss has been logged; the attempts that fail are not.
        m_logger.debug("Cannot reconnect to the redis server %1%:%2%: %3%") % m_ip % m_port % e.get_string_error();
        throw exception("Command: " + _name + ", error: no connection to the redis server: " + e.get_string_error(),
                        CORE_LOCATION);
    }
    m_logger.info("Reconnected to the redis server %1%:%2%") % m_ip % m_port;
    // The slots' own failures are theirs: the command goes on.
    m_logger.execute([this]() { m_reconnected(); });
    if (!m_context_ptr) {
        throw exception("Command: " + _name + ", error: no connection to the redis server", CORE_LOCATION);
    }
}

reply sync_context::run_command(std::vector<const char*>& _argv, std::vector<std::size_t>& _argv_len)
{
    if (_argv.empty() || _argv.size() != _argv_len.size()) {
        throw exception("Command: empty or malformed argument list", CORE_LOCATION);
    }
    const std::string name(_argv.front(), _argv_len.front());
    if (!m_context_ptr) {
        reconnect(name);
    }

    bool lost = false;
    const auto began = std::chrono::steady_clock::now();
    try {
        return exchange(*m_context_ptr, _argv, _argv_len, name, lost);
    } catch (const located_exception& e) {
        if (lost) {
            m_logger.error("Lost the connection to the redis server %1%:%2%: %3%") % m_ip % m_port
                % failure_of(*m_context_ptr);
            m_context_ptr.reset();
            back_off(began);
        }
        throw;
    }
}

void sync_context::allow_reconnect()
{
    m_next_attempt = std::chrono::steady_clock::time_point();
}

void sync_context::back_off(std::chrono::steady_clock::time_point _began)
{
    const auto now = std::chrono::steady_clock::now();
    const auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(now - _began);
    m_next_attempt = now + std::min(std::max(cost * retry_cost_factor, min_retry_period), max_retry_period);
}

boost::signals2::connection sync_context::on_reconnect(std::function<void()> _slot)
{
    return m_reconnected.connect(std::move(_slot));
}

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
