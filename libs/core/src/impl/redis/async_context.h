#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/system/error_code.hpp>
#include <hiredis/alloc.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "core/async_operation_handle.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "core/redis/reply.h"

namespace orvix {
namespace libs {
namespace core {
namespace redis {

// The asynchronous connection of a context: a hiredis asynchronous
// connection whose socket readiness is waited for on an events loop. The
// Boost.Asio socket holds a duplicate of the connection's descriptor and only
// waits; hiredis itself reads and writes.
class async_context : private boost::noncopyable
{
public:
    using ptr = std::shared_ptr<async_context>;
    using callback = std::function<void(reply)>;

    // A connect that has not completed by then fails.
    static constexpr std::chrono::milliseconds connect_timeout{ 1500 };

    // Makes the connection handle and starts the first attempt. Each start
    // opens a new connection and reports it once connected, or an empty
    // pointer when the attempt failed (also when it could not even begin, or
    // did not complete within the connect time-out). The handle holds the
    // attempt under way: releasing it ends the attempt.
    static async_operation_handle<ptr>::ptr create(events_loop& _events_loop, const component_logger& _logger,
                                                   std::string _ip, int _port, std::string _password, int _db);

    // Begins a non-blocking connect; throws when the library cannot begin it.
    async_context(events_loop& _events_loop, const component_logger& _logger, std::string _ip, int _port,
                  std::string _password, int _db);
    ~async_context();

    // Receives the library's connect status once (0 for success).
    void set_connect_callback(std::function<void(int)> _callback);

    // Queues one command; the callback receives its reply on the loop's
    // thread (a nil reply when the connection went away). Throws
    // "Command: <name>, error" when the connection refuses it.
    void run_command(std::vector<const char*>& _argv, std::vector<std::size_t>& _argv_len, callback _callback);

    // Hooks called by the library and by the readiness waits.
    void add_read();
    void del_read();
    void add_write();
    void del_write();
    void cleanup();
    void connect_callback(int _status);
    void operate();
    void handle_read(const boost::system::error_code& _error);
    void handle_write(const boost::system::error_code& _error);

private:
    static async_context& cast(void* _data) { return *static_cast<async_context*>(_data); }
    static void add_read_wrapper(void* _data);
    static void del_read_wrapper(void* _data);
    static void add_write_wrapper(void* _data);
    static void del_write_wrapper(void* _data);
    static void cleanup_wrapper(void* _data);
    static void connect_callback_wrapper(const redisAsyncContext* _context, int _status);
    static void reply_wrapper(redisAsyncContext* _context, void* _reply, void* _private_data);

    // The library has released (or is releasing) its connection.
    void clear_context();
    // The connect did not complete in time: the attempt fails.
    void connect_timed_out();

    events_loop& m_events_loop;
    const component_logger& m_logger;
    redisAsyncContext* m_context = nullptr;
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_connect_timer;
    std::string m_password;
    int m_db;
    bool m_read_requested = false;
    bool m_write_requested = false;
    bool m_read_in_progress = false;
    bool m_write_in_progress = false;
    std::function<void(int)> m_connect_callback;
    bool m_connect_done = false;
    std::shared_ptr<bool> m_context_is_alive;
};

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
