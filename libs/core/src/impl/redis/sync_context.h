#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/utility/string_view.hpp>
#include <hiredis/hiredis.h>

#include "core/events_loop.h"
#include "core/logger.h"
#include "core/redis/reply.h"

namespace orvix {
namespace libs {
namespace core {
namespace redis {

// The blocking connection of a context. Its commands run on the loop's
// thread, so a server that stops answering must not hold that thread: every
// exchange has a short time-out, and a connection that failed or timed out
// is opened anew by a later command, no sooner than the back-off allows;
// commands in between fail at once.
class sync_context
{
public:
    // How long one exchange (and a reconnect's connect) may block.
    static constexpr std::chrono::milliseconds command_timeout{ 200 };
    // The back-off after the loss of the connection, or after a failed
    // attempt to open it again: retry_cost_factor times what that failure
    // held the loop for, within [min_retry_period, max_retry_period].
    //
    // A failure that ran into a time-out (a frozen server, a host that drops
    // packets) held the loop about 200 ms, AUTH or SELECT on a frozen server
    // as long: the next attempt comes 4 s later, so such a server costs the
    // loop about 5% of its time. A refused connect, or a server that closed
    // the connection on restart, costs well under a millisecond: it is tried
    // again after 0.5 s, and a server that came back (empty, perhaps) gets
    // its keys written again within about that. A crash in between finds
    // them missing; with a fixed period the window would be as long as the
    // period that keeps the frozen server's cost down.
    static constexpr std::chrono::milliseconds min_retry_period{ 500 };
    static constexpr std::chrono::milliseconds max_retry_period{ 5000 };
    static constexpr int retry_cost_factor = 20;

    // Connects (1.5 s connect time-out), sends AUTH when the password is not
    // empty, then SELECT of the database; throws when any of it fails.
    sync_context(events_loop& _events_loop, const component_logger& _logger, boost::string_view _ip, int _port,
                 boost::string_view _password, int _db);

    // Sends one command and waits for its reply; an error reply, or no reply
    // at all, is thrown. Without a connection it first tries to open one,
    // when the back-off allows, and otherwise throws at once.
    reply run_command(std::vector<const char*>& _argv, std::vector<std::size_t>& _argv_len);

    // The next command opens a lost connection at once, whatever the
    // back-off says.
    void allow_reconnect();

    // The slot is called after the connection has been opened anew (a server
    // that restarted may have lost what was written), before the command
    // that reopened it is sent; it may send commands itself.
    boost::signals2::connection on_reconnect(std::function<void()> _slot);

private:
    struct context_deleter
    {
        void operator()(redisContext* _context) const { redisFree(_context); }
    };
    using context_ptr = std::unique_ptr<redisContext, context_deleter>;

    // Connects, sets the command time-out, authenticates and selects the
    // database; throws when any of it fails.
    context_ptr open(std::chrono::milliseconds _connect_timeout) const;
    // Opens the connection again if the back-off allows; throws when it does
    // not or the attempt fails.
    void reconnect(const std::string& _name);
    // Sets the back-off after a failure that began at _began.
    void back_off(std::chrono::steady_clock::time_point _began);

    events_loop& m_events_loop;
    const component_logger& m_logger;
    const std::string m_ip;
    const int m_port;
    const std::string m_password;
    const int m_db;
    // Empty while the connection is lost.
    context_ptr m_context_ptr;
    std::chrono::steady_clock::time_point m_next_attempt;
    boost::signals2::signal<void()> m_reconnected;
};

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
