/*
 * Opens the pair of connections behind a context and turns each call into a command on them.
 * Creation first waits for the asynchronous connection, then opens the blocking one, and hands
 * over a context only when both are up. The command methods merely build an argument list through
 * create_command; nothing is sent until the caller executes the result. The exception is scan,
 * which runs its commands itself on the blocking connection.
 */
#include "redis/context_impl.h"

#include <utility>

#include "core/async_operation_handle_impl.h"
#include "redis/command_impl.h"
#include "redis/sigpipe.h"

namespace orvix {
namespace libs {
namespace core {
namespace redis {

context_impl::creation_handle::ptr context_impl::create(events_loop& _events_loop, const component_logger& _logger,
                                                        boost::string_view _ip, int _port,
                                                        boost::string_view _password, int _db)
{
    // Has to come before the first socket is opened, as a write to a closed one could otherwise
    // end the process.
    ignore_sigpipe();

    // Copies, because the lambdas below use these values on later restarts, when the caller's
    // views may no longer be valid.
    std::string ip(_ip.data(), _ip.size());
    std::string password(_password.data(), _password.size());
    auto connection = async_context::create(_events_loop, _logger, ip, _port, password, _db);
    // Whether the connection handle's current attempt has yet to hand its
    // result over: a start of the creation handle begins a new attempt only
    // when none is under way.
    auto attempt_running = std::make_shared<bool>(true);

    using result_type = boost::optional<std::unique_ptr<context>>;
    using handle_type = async_operation_handle_impl<result_type>;
    auto handle = handle_type::create(
        _events_loop, [&_events_loop, &_logger, ip, _port, password, _db, connection,
                       attempt_running](handle_type::ptr, std::weak_ptr<handle_type> _weak_self) {
            // The first start finds the flag set and just attaches the callback to the attempt
            // begun above. A start after a reported result finds it cleared and begins a new
            // attempt.
            if (!*attempt_running) {
                *attempt_running = true;
                try {
                    connection->restart();
                } catch (...) {
                    *attempt_running = false;
                    // With the flag cleared again, the next start retries instead of waiting for
                    // an attempt that never began.
                    throw;
                }
            }
            // The callback holds the handle weakly: the handle's start function owns the
            // connection, so a strong pointer stored there would keep both alive in a ring.
            connection->set_callback([&_events_loop, &_logger, ip, _port, password, _db, attempt_running,
                                      _weak_self](async_context::ptr _async) {
                *attempt_running = false;
                auto self = _weak_self.lock();
                if (!self) {
                    return;
                }
                // A null connection means the attempt failed; the owner gets an empty optional and
                // may restart the handle.
                if (!_async) {
                    self->return_result(result_type());
                    return;
                }
                std::unique_ptr<sync_context> sync;
                try {
                    // This blocks the loop's thread: up to 1.5 s for the connect, then up to 200
                    // ms of waiting for each of AUTH and SELECT.
                    sync = std::make_unique<sync_context>(_events_loop, _logger, ip, _port, password, _db);
                } catch (...) {
                    // The attempt has failed: say why, and let the owner try again.
                    _logger.log_exception();
                    self->return_result(result_type());
                    return;
                }
                std::unique_ptr<context> created =
                    std::make_unique<context_impl>(_events_loop, _logger, std::move(_async), std::move(sync));
                self->return_result(result_type(std::move(created)));
            });
        });
    handle->start();
    return handle;
}

context_impl::context_impl(events_loop& _events_loop, const component_logger& _logger, async_context::ptr _async,
                           std::unique_ptr<sync_context> _sync)
    : m_events_loop(_events_loop)
    , m_logger(_logger)
    , m_async(std::move(_async))
    , m_sync(std::move(_sync))
{
}

command::ptr context_impl::get(std::string _key)
{
    return create_command({ "GET", std::move(_key) });
}

command::ptr context_impl::set(std::string _key, std::string _value)
{
    return create_command({ "SET", std::move(_key), std::move(_value) });
}

command::ptr context_impl::del(std::string _key)
{
    return create_command({ "DEL", std::move(_key) });
}

command::ptr context_impl::add_to_set(std::string _key)
{
    // Incomplete as built: the caller appends the members with add_argument before running it,
    // since the server refuses SADD without one.
    return create_command({ "SADD", std::move(_key) });
}

command::ptr context_impl::add_to_set(std::string _key, std::string _value)
{
    return create_command({ "SADD", std::move(_key), std::move(_value) });
}

command::ptr context_impl::remove_from_set(std::string _key, std::string _value)
{
    return create_command({ "SREM", std::move(_key), std::move(_value) });
}

command::ptr context_impl::get_set_members(std::string _key)
{
    return create_command({ "SMEMBERS", std::move(_key) });
}

command::ptr context_impl::get_table(std::string _table)
{
    // The reply is a flat array of fields and values in turn, so a table with 2 fields gives 4
    // elements.
    return create_command({ "HGETALL", std::move(_table) });
}

command::ptr context_impl::get_from_table(std::string _table, std::string _field)
{
    return create_command({ "HGET", std::move(_table), std::move(_field) });
}

command::ptr context_impl::get_from_table_multi(std::string _table)
{
    // The caller appends the wanted fields; the values come back in the same order, with nil for a
    // missing field.
    return create_command({ "HMGET", std::move(_table) });
}

command::ptr context_impl::set_to_table(std::string _table, std::string _field, std::string _value)
{
    return create_command({ "HSET", std::move(_table), std::move(_field), std::move(_value) });
}

command::ptr context_impl::set_to_table_multi(std::string _table)
{
    // The caller appends field and value in pairs; the server refuses an odd number of them.
    return create_command({ "HMSET", std::move(_table) });
}

command::ptr context_impl::increment_in_table(std::string _table, std::string _field, std::string _value)
{
    // The amount travels as decimal text, may be negative, and has to be an integer for the server
    // to accept it.
    return create_command({ "HINCRBY", std::move(_table), std::move(_field), std::move(_value) });
}

command::ptr context_impl::delete_from_table(std::string _table, std::string _field)
{
    return create_command({ "HDEL", std::move(_table), std::move(_field) });
}

// Walks the matching keys page by page, with one blocking exchange per page. The server may repeat
// a key between pages, so the callback has to bear duplicates.
iteration_result context_impl::scan(boost::string_view _pattern, callback _callback)
{
    int cursor = 0;
    do {
        auto command = create_command({ "SCAN", std::to_string(cursor), "MATCH", _pattern.to_string() });
        // The answer owns the record that the arrays and key views below point into, so a view
        // given to the callback is good only during that call.
        const reply answer = command->execute();
        const reply_array parts = answer.as_array();
        // For example, cursor 0 may bring back 17 with two keys; SCAN 17 then brings back 0, which
        // ends the loop. An empty page with a nonzero cursor is not the end.
        cursor = std::stoi(parts[0].to_string());
        const iteration_result walked = parts[1].as_array().for_each_element(
            [&_callback](const reply_element& _key) { return _callback(_key.as_string_view()); });
        if (walked == iteration_result::interrupted) {
            return iteration_result::interrupted;
        }
    } while (cursor != 0);
    return iteration_result::finished;
}

command::ptr context_impl::create_command(args _args)
{
    // The command keeps references to both connections, so it must not outlive this context.
    auto command = std::make_unique<command_impl>(m_events_loop, m_logger, *m_sync, *m_async);
    for (auto& argument : _args) {
        command->add_argument(std::move(argument));
    }
    return command;
}

boost::signals2::connection context_impl::on_reconnect(std::function<void()> _slot)
{
    // Slots fire for the blocking connection only.
    return m_sync->on_reconnect(std::move(_slot));
}

void context_impl::allow_reconnect()
{
    m_sync->allow_reconnect();
}

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
