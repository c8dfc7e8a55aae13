#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/utility/string_view.hpp>

#include "core/iteration_result.h"
#include "core/redis/command.h"

namespace orvix {
namespace libs {
namespace core {
namespace redis {

// One Redis server and database, over two connections that belong to the
// events loop that created the context: a blocking one (command::execute)
// and an asynchronous one (command::execute_async). Each operation only
// prepares a command; further arguments may be appended to it. A context is
// made by events_loop::create_redis_context.
//
// An exchange on the blocking connection waits at most 200 ms. A blocking
// connection that fails or times out is logged once as lost and opened again
// by a later command once a back-off has passed: 0.5 s after a failure that
// cost nothing (a refused connect, a server that closed the connection), up
// to 5 s after one that ran into a time-out; commands in between fail at
// once without waiting. The asynchronous connection does not reconnect.
class context
{
public:
    using ptr = std::unique_ptr<context>;
    // One key of a scan; false stops the scan.
    using callback = std::function<bool(boost::string_view)>;
    // A whole command, name first.
    using args = std::vector<std::string>;

    virtual ~context() = default;

    virtual command::ptr get(std::string _key) = 0;
    virtual command::ptr set(std::string _key, std::string _value) = 0;
    virtual command::ptr del(std::string _key) = 0;
    virtual command::ptr add_to_set(std::string _key) = 0;
    virtual command::ptr add_to_set(std::string _key, std::string _value) = 0;
    virtual command::ptr remove_from_set(std::string _key, std::string _value) = 0;
    virtual command::ptr get_set_members(std::string _key) = 0;
    virtual command::ptr get_table(std::string _table) = 0;
    virtual command::ptr get_from_table(std::string _table, std::string _field) = 0;
    virtual command::ptr get_from_table_multi(std::string _table) = 0;
    virtual command::ptr set_to_table(std::string _table, std::string _field, std::string _value) = 0;
    virtual command::ptr set_to_table_multi(std::string _table) = 0;
    virtual command::ptr increment_in_table(std::string _table, std::string _field, std::string _value) = 0;
    virtual command::ptr delete_from_table(std::string _table, std::string _field) = 0;

    // Walks every key that matches the pattern (SCAN ... MATCH), on the
    // blocking connection, until the callback returns false.
    virtual iteration_result scan(boost::string_view _pattern, callback _callback) = 0;

    virtual command::ptr create_command(args _args) = 0;

    // The slot is called, on the context's loop, each time the blocking
    // connection has been opened again after a loss, before the command that
    // reopened it is sent: a server that restarted may have lost what was
    // written to it. The slot may send commands itself.
    virtual boost::signals2::connection on_reconnect(std::function<void()> _slot) = 0;

    // The next command on the blocking connection opens it at once, should it
    // be lost, whatever the back-off says: for a write that must not be
    // skipped (the last one before a stop). It costs at most the connect and
    // command time-outs.
    virtual void allow_reconnect() = 0;
};

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
