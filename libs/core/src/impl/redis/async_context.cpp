#include "redis/async_context.h"

#include <exception>
#include <unistd.h>

#include "core/async_operation_handle_impl.h"
#include "core/exception.h"
#include "core/source_location.h"

namespace orvix {
namespace libs {
namespace core {
namespace redis {

namespace {

// What the library keeps for one queued command until its reply.
struct pending_command
{
    async_context::callback m_callback;
    // Replies that come while the connection is being destroyed are dropped.
    std::shared_ptr<bool> m_context_is_alive;
};

}  // namespace

async_operation_handle<async_context::ptr>::ptr async_context::create(events_loop& _events_loop,
                                                                      const component_logger& _logger, std::string _ip,
                                                                      int _port, std::string _password, int _db)
{
    using handle_type = async_operation_handle_impl<ptr>;
    // The attempt under way is the handle's own: releasing the handle ends
    // the attempt at once (socket closed, waits cancelled), and nothing else
    // keeps a connection that never completes.
    auto attempt = std::make_shared<ptr>();
    auto handle = handle_type::create(
        _events_loop, [&_events_loop, &_logger, _ip, _port, _password, _db,
                       attempt](handle_type::ptr _self, std::weak_ptr<handle_type> _weak_self) {
            ptr connection;
            try {
                connection = std::make_shared<async_context>(_events_loop, _logger, _ip, _port, _password, _db);
            } catch (const located_exception& e) {
                // A connection that cannot even begin is a failed attempt like
                // one that fails later: the owner may try again.
                _logger.log_exception(e);
                _self->return_result(ptr());
                return;
            }
            *attempt = connection;
            std::weak_ptr<async_context> weak_connection = connection;
            std::weak_ptr<ptr> weak_attempt = attempt;
            connection->set_connect_callback(
                [&_events_loop, weak_connection, weak_attempt, _weak_self](int _status) {
                    // Alive: the library calls this on the connection, which
                    // the attempt holds.
                    ptr finished = weak_connection.lock();
                    if (auto self = _weak_self.lock()) {
                        self->return_result(_status == 0 ? ptr(finished) : ptr());
                    }
                    // The attempt is over; its hold is released on the loop,
                    // since the library goes on using the connection after
                    // this callback.
                    auto current = weak_attempt.lock();
                    if (current && *current == finished) {
                        _events_loop.post([released = std::move(*current)]() {}, CORE_LOCATION);
                    }
                });
        });
    handle->start();
    return handle;
}

async_context::async_context(events_loop& _events_loop, const component_logger& _logger, std::string _ip, int _port,
                             std::string _password, int _db)
    : m_events_loop(_events_loop)
    , m_logger(_logger)
    , m_context(redisAsyncConnect(_ip.c_str(), _port))
    , m_socket(_events_loop.get_io_context())
    , m_connect_timer(_events_loop.get_io_context())
    , m_password(std::move(_password))
    , m_db(_db)
    , m_context_is_alive(std::make_shared<bool>(false))
{
    if (m_context == nullptr || m_context->err != 0) {
        std::string reason;
        if (m_context != nullptr) {
            reason = m_context->c.errstr;
            redisAsyncFree(m_context);
            m_context = nullptr;
        }
        throw exception("Cannot open connection to the redis server: " + reason, CORE_LOCATION);
    }

    const int descriptor = ::dup(m_context->c.fd);
    boost::system::error_code error;
    if (descriptor >= 0) {
        m_socket.assign(boost::asio::ip::tcp::v4(), descriptor, error);
    }
    if (descriptor < 0 || error) {
        const std::string reason = descriptor < 0 ? std::string("dup failed") : error.message();
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        redisAsyncFree(m_context);
        m_context = nullptr;
        throw exception("Cannot open connection to the redis server: " + reason, CORE_LOCATION);
    }

    m_context->data = this;
    m_context->ev.data = this;
    m_context->ev.addRead = &async_context::add_read_wrapper;
    m_context->ev.delRead = &async_context::del_read_wrapper;
    m_context->ev.addWrite = &async_context::add_write_wrapper;
    m_context->ev.delWrite = &async_context::del_write_wrapper;
    m_context->ev.cleanup = &async_context::cleanup_wrapper;

    // The library now asks to be told when the socket is writable: that is
    // how the end of the connect is noticed.
    redisAsyncSetConnectCallback(m_context, &async_context::connect_callback_wrapper);

    // A connect to a port that drops packets would otherwise take as long as
    // the kernel tries (about two minutes).
    m_connect_timer.expires_after(connect_timeout);
    m_connect_timer.async_wait([this, alive = m_context_is_alive](const boost::system::error_code& _error) {
        if (!_error && *alive) {
            m_logger.execute([this]() { connect_timed_out(); });
        }
    });

    *m_context_is_alive = true;
}

async_context::~async_context()
{
    *m_context_is_alive = false;
    if (m_context != nullptr) {
        // Replies still outstanding are dropped (the alive flag is false);
        // the library calls the clean-up hook, which clears m_context.
        redisAsyncContext* context = m_context;
        redisAsyncFree(context);
        m_context = nullptr;
    }
    boost::system::error_code ignored;
    m_connect_timer.cancel(ignored);
    m_socket.close(ignored);
}

void async_context::connect_timed_out()
{
    if (m_connect_done || m_context == nullptr) {
        return;
    }
    m_logger.error("Cannot connect to the redis server: %1%") % "connect timed out";
    // The library drops a connection that is not connected without a
    // callback; its clean-up hook clears m_context.
    redisAsyncContext* context = m_context;
    redisAsyncFree(context);
    clear_context();
    boost::system::error_code ignored;
    m_socket.close(ignored);
    connect_callback(REDIS_ERR);
}

void async_context::set_connect_callback(std::function<void(int)> _callback)
{
    m_connect_callback = std::move(_callback);
}

void async_context::run_command(std::vector<const char*>& _argv, std::vector<std::size_t>& _argv_len,
                                callback _callback)
{
    const std::string name = _argv.empty() ? std::string() : std::string(_argv.front(), _argv_len.front());
    if (m_context == nullptr || _argv.empty() || _argv.size() != _argv_len.size()) {
        throw exception("Command: " + name + ", error", CORE_LOCATION);
    }
    auto pending = std::make_unique<pending_command>(pending_command{ std::move(_callback), m_context_is_alive });
    if (redisAsyncCommandArgv(m_context, &async_context::reply_wrapper, pending.get(), static_cast<int>(_argv.size()),
                              _argv.data(), _argv_len.data()) != REDIS_OK) {
        throw exception("Command: " + name + ", error", CORE_LOCATION);
    }
    // The library owns it now; reply_wrapper frees it.
    pending.release();
}

void async_context::add_read()
{
    m_read_requested = true;
    operate();
}

void async_context::del_read()
{
    m_read_requested = false;
}

void async_context::add_write()
{
    m_write_requested = true;
    operate();
}

void async_context::del_write()
{
    m_write_requested = false;
}

void async_context::cleanup()
{
    clear_context();
}

void async_context::clear_context()
{
    m_context = nullptr;
    m_read_requested = false;
    m_write_requested = false;
}

void async_context::connect_callback(int _status)
{
    m_connect_done = true;
    boost::system::error_code ignored;
    m_connect_timer.cancel(ignored);
    if (_status == REDIS_OK) {
        try {
            if (!m_password.empty()) {
                std::vector<const char*> argv{ "AUTH", m_password.data() };
                std::vector<std::size_t> argv_len{ 4, m_password.size() };
                run_command(argv, argv_len, [](reply) {});
            }
            const std::string db = std::to_string(m_db);
            std::vector<const char*> argv{ "SELECT", db.c_str() };
            std::vector<std::size_t> argv_len{ 6, db.size() };
            run_command(argv, argv_len, [](reply) {});
        } catch (const located_exception& e) {
            m_logger.log_exception(e);
            _status = REDIS_ERR;
        }
    }

    // What the callback holds (this object among it) is released on the
    // loop, not here: the library goes on using this object after the
    // callback returns (after a failed connect it still calls the clean-up
    // hook).
    auto callback = std::make_shared<std::function<void(int)>>(std::move(m_connect_callback));
    m_connect_callback = nullptr;
    std::exception_ptr error;
    try {
        if (*callback) {
            (*callback)(_status);
        }
    } catch (...) {
        error = std::current_exception();
    }
    m_events_loop.post([callback]() {}, CORE_LOCATION);
    if (error) {
        std::rethrow_exception(error);
    }
}

void async_context::operate()
{
    if (m_context == nullptr) {
        return;
    }
    if (m_read_requested && !m_read_in_progress) {
        m_read_in_progress = true;
        m_socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                            [this, alive = m_context_is_alive](const boost::system::error_code& _error) {
                                if (*alive) {
                                    handle_read(_error);
                                }
                            });
    }
    if (m_write_requested && !m_write_in_progress) {
        m_write_in_progress = true;
        m_socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                            [this, alive = m_context_is_alive](const boost::system::error_code& _error) {
                                if (*alive) {
                                    handle_write(_error);
                                }
                            });
    }
}

namespace {

bool is_try_again(const boost::system::error_code& _error)
{
    return _error == boost::asio::error::would_block || _error == boost::asio::error::try_again;
}

}  // namespace

void async_context::handle_read(const boost::system::error_code& _error)
{
    m_read_in_progress = false;
    if (!_error && m_context != nullptr) {
        redisAsyncHandleRead(m_context);
    }
    if (!_error || is_try_again(_error)) {
        operate();
    }
}

void async_context::handle_write(const boost::system::error_code& _error)
{
    m_write_in_progress = false;
    if (!_error && m_context != nullptr) {
        redisAsyncHandleWrite(m_context);
    }
    if (!_error || is_try_again(_error)) {
        operate();
    }
}

// The library's hooks: no exception may cross the library's C frames.

void async_context::add_read_wrapper(void* _data)
{
    auto& self = cast(_data);
    self.m_logger.execute([&self]() { self.add_read(); });
}

void async_context::del_read_wrapper(void* _data)
{
    cast(_data).del_read();
}

void async_context::add_write_wrapper(void* _data)
{
    auto& self = cast(_data);
    self.m_logger.execute([&self]() { self.add_write(); });
}

void async_context::del_write_wrapper(void* _data)
{
    cast(_data).del_write();
}

void async_context::cleanup_wrapper(void* _data)
{
    cast(_data).cleanup();
}

void async_context::connect_callback_wrapper(const redisAsyncContext* _context, int _status)
{
    auto& self = cast(_context->data);
    self.m_logger.execute([&self, _context, _status]() {
        if (_status == REDIS_ERR) {
            // The library copies its error to the asynchronous connection
            // only after this callback: read it from the connection itself.
            self.m_logger.error("Cannot connect to the redis server: %1%") % static_cast<const char*>(_context->c.errstr);
            // The library releases a connection whose connect failed.
            self.clear_context();
        }
        self.connect_callback(_status);
    });
}

void async_context::reply_wrapper(redisAsyncContext* _context, void* _reply, void* _private_data)
{
    std::unique_ptr<pending_command> pending(static_cast<pending_command*>(_private_data));
    if (!pending || !*pending->m_context_is_alive) {
        return;
    }

    // The library frees its record after this call: the copy takes over the
    // text and the elements and leaves the library an empty shell.
    auto* record = static_cast<redisReply*>(hi_calloc(1, sizeof(redisReply)));
    auto* library_record = static_cast<redisReply*>(_reply);
    if (library_record != nullptr) {
        *record = *library_record;
        library_record->str = nullptr;
        library_record->len = 0;
        library_record->element = nullptr;
        library_record->elements = 0;
    } else {
        record->type = REDIS_REPLY_NIL;
    }
    reply result(record);

    auto& self = cast(_context->data);
    self.m_logger.execute([&pending, &result]() { pending->m_callback(std::move(result)); });
}

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
