#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "core/async_operation_handle.h"
#include "core/badge.h"
#include "core/events_loop.h"

namespace orvix {
namespace libs {
namespace core {

// The handle that asynchronous operations create. The start function begins
// the operation and arranges that return_result is called once per start,
// from any thread; it receives a shared and a weak pointer to the handle and
// decides itself whether the operation keeps the handle alive.
template <typename Result>
class async_operation_handle_impl : public async_operation_handle<Result>,
                                    public std::enable_shared_from_this<async_operation_handle_impl<Result>>
{
public:
    using ptr = std::shared_ptr<async_operation_handle_impl>;
    using start_function = std::function<void(ptr, std::weak_ptr<async_operation_handle_impl>)>;

    async_operation_handle_impl(events_loop& _events_loop, start_function _start_function,
                                badge<async_operation_handle_impl>)
        : m_events_loop(_events_loop)
        , m_start_function(std::move(_start_function))
    {
    }

    // A new handle, not yet started.
    static ptr create(events_loop& _events_loop, start_function _start_function)
    {
        return std::make_shared<async_operation_handle_impl>(_events_loop, std::move(_start_function),
                                                             badge<async_operation_handle_impl>());
    }

    void start()
    {
        m_completed = false;
        auto self = this->shared_from_this();
        std::weak_ptr<async_operation_handle_impl> weak_self = self;
        m_start_function(std::move(self), std::move(weak_self));
    }

    // Any thread: posts the result to the loop. The handle is marked complete
    // before the post, so that a restart from inside the callback (which may
    // run at once on another thread of the loop) is not overwritten.
    void return_result(Result&& _result)
    {
        auto result = std::make_shared<Result>(std::move(_result));
        std::weak_ptr<async_operation_handle_impl> weak_self = this->weak_from_this();
        m_completed = true;
        m_events_loop.post([weak_self, result]() {
            auto self = weak_self.lock();
            if (!self) {
                return;
            }
            auto& callback = self->get_callback();
            if (!callback) {
                return;
            }
            // A copy: the callback may replace itself while it runs.
            auto current = callback;
            current(std::move(*result));
        });
    }

    bool is_complete() const override { return m_completed; }

    void restart() override { start(); }

private:
    events_loop& m_events_loop;
    std::atomic<bool> m_completed{false};
    start_function m_start_function;
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
