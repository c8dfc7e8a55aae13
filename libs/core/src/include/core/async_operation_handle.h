#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/core/noncopyable.hpp>

namespace orvix {
namespace libs {
namespace core {

// The caller's handle of an operation that completes later, possibly on
// another thread. The result is delivered to the callback on the events loop
// that the operation's owner chose; releasing the handle drops the result.
// The implementation (async_operation_handle_impl) is in its own header.
template <typename... Results>
class async_operation_handle : private boost::noncopyable
{
public:
    using callback = std::function<void(Results...)>;
    using void_callback = std::function<void()>;
    using ptr = std::shared_ptr<async_operation_handle>;

    virtual ~async_operation_handle() = default;

    // True once the result has been handed to the loop (before the callback runs).
    virtual bool is_complete() const = 0;
    // Starts the same operation again; the callback stays.
    virtual void restart() = 0;

    // Replaces the callback; call it on the loop's thread. Since the result is
    // always posted, a callback set right after the creating operation
    // returns receives even a result that was ready at once.
    void set_callback(callback _callback) { m_callback = std::move(_callback); }

protected:
    callback& get_callback() { return m_callback; }

private:
    callback m_callback;
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
