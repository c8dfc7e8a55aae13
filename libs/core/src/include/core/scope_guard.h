#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace orvix {
namespace libs {
namespace core {

namespace detail {

class scope_guard
{
public:
    virtual ~scope_guard() = default;
};

template <typename Callback>
class scope_guard_impl : public scope_guard
{
public:
    explicit scope_guard_impl(Callback&& _callback)
        : m_callback(std::move(_callback))
    {
    }

    ~scope_guard_impl() override
    {
        if (m_should_execute) {
            m_callback();
        }
    }

private:
    bool m_should_execute = true;
    Callback m_callback;
};

}  // namespace detail

// A heap-held guard that calls its callable once when destroyed; guards of
// different callables share this one type.
using scope_guard = std::unique_ptr<detail::scope_guard>;

template <typename Callback>
scope_guard execute_on_scope_exit(Callback&& _callback)
{
    using callback_type = typename std::decay<Callback>::type;
    return std::make_unique<detail::scope_guard_impl<callback_type>>(callback_type(std::forward<Callback>(_callback)));
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
