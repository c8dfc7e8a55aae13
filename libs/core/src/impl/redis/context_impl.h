/*
 * Declares the context that pairs an asynchronous connection with a blocking one and makes
 * commands able to run on either. It owns both connections but only refers to the events loop and
 * the logger, which therefore have to outlive it. Commands in turn refer to the connections, so
 * they have to be gone before the context is.
 */
#pragma once

#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

#include "core/async_operation_handle.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "core/redis/context.h"
#include "redis/async_context.h"
#include "redis/sync_context.h"

namespace orvix {
namespace libs {
namespace core {
namespace redis {

class context_impl : public context
{
public:
    using creation_handle = async_operation_handle<boost::optional<std::unique_ptr<context>>>;

    // Connects asynchronously, then opens the blocking connection on the
    // loop's thread. The handle reports the context, or an empty optional for
    // a failed attempt (refused, unreachable, AUTH or SELECT refused), once
    // per start; restart it to try again.
    static creation_handle::ptr create(events_loop& _events_loop, const component_logger& _logger,
                                       boost::string_view _ip, int _port, boost::string_view _password, int _db);

    // Takes over both connections; neither may be null, since create_command dereferences them
    // unchecked.
    context_impl(events_loop& _events_loop, const component_logger& _logger, async_context::ptr _async,
                 std::unique_ptr<sync_context> _sync);

    command::ptr get(std::string _key) override;
    command::ptr set(std::string _key, std::string _value) override;
    command::ptr del(std::string _key) override;
    // Gives a command without members; append at least one before running it.
    command::ptr add_to_set(std::string _key) override;
    command::ptr add_to_set(std::string _key, std::string _value) override;
    command::ptr remove_from_set(std::string _key, std::string _value) override;
    command::ptr get_set_members(std::string _key) override;
    command::ptr get_table(std::string _table) override;
    command::ptr get_from_table(std::string _table, std::string _field) override;
    // Append the field names before running it.
    command::ptr get_from_table_multi(std::string _table) override;
    command::ptr set_to_table(std::string _table, std::string _field, std::string _value) override;
    // Append field and value pairs before running it.
    command::ptr set_to_table_multi(std::string _table) override;
    command::ptr increment_in_table(std::string _table, std::string _field, std::string _value) override;
    command::ptr delete_from_table(std::string _table, std::string _field) override;
    // Blocks the calling thread until the walk ends. A callback that returns false stops it, and
    // the result is then interrupted.
    iteration_result scan(boost::string_view _pattern, callback _callback) override;
    // The first argument is the command's name; the rest are sent as they are, without quoting or
    // splitting.
    command::ptr create_command(args _args) override;
    boost::signals2::connection on_reconnect(std::function<void()> _slot) override;
    void allow_reconnect() override;

private:
    events_loop& m_events_loop;
    const component_logger& m_logger;
    async_context::ptr m_async;
    std::unique_ptr<sync_context> m_sync;
};

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
