#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/utility/string_view.hpp>
#include <hiredis/hiredis.h>

#include "core/events_loop.h"
#include "core/logger.h"
#include "core/redis/reply.h"

namespace orvix {
namespace libs {
namespace core {
namespace redis {

// The blocking connection of a context.
class sync_context
{
public:
    // Connects (1.5 s connect time-out), sends AUTH when the password is not
    // empty, then SELECT of the database; throws when any of it fails.
    sync_context(events_loop& _events_loop, const component_logger& _logger, boost::string_view _ip, int _port,
                 boost::string_view _password, int _db);

    // Sends one command and waits for its reply; an error reply, or no reply
    // at all, is thrown.
    reply run_command(std::vector<const char*>& _argv, std::vector<std::size_t>& _argv_len);

private:
    struct context_deleter
    {
        void operator()(redisContext* _context) const { redisFree(_context); }
    };

    events_loop& m_events_loop;
    const component_logger& m_logger;
    std::unique_ptr<redisContext, context_deleter> m_context_ptr;
};

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
