/*
 * Builds one command and runs it on the blocking or the asynchronous connection. Texts, pointers
 * and lengths sit in one shared block, which an asynchronous run holds on to.
 */
#include "redis/command_impl.h"

#include "core/async_operation_handle_impl.h"

namespace orvix {
namespace libs {
namespace core {
namespace redis {

command_impl::command_impl(events_loop& _events_loop, const component_logger& _logger, sync_context& _sync,
                           async_context& _async)
    : m_events_loop(_events_loop)
    , m_logger(_logger)
    , m_sync(_sync)
    , m_async(_async)
    , m_data(std::make_shared<data>())
{
}

command& command_impl::add_argument(std::string _argument)
{
    m_data->m_argv_keeper.push_back(std::move(_argument));
    // Point into the stored string, not the parameter: a short text lives inside the string object
    // itself.
    const std::string& text = m_data->m_argv_keeper.back();
    m_data->m_argv.push_back(text.data());
    m_data->m_argv_len.push_back(text.size());
    return *this;
}

reply command_impl::execute()
{
    return m_sync.run_command(m_data->m_argv, m_data->m_argv_len);
}

async_operation_handle<reply>::ptr command_impl::execute_async()
{
    using handle_type = async_operation_handle_impl<reply>;
    // Capturing the block instead of this lets the command be destroyed before the start function
    // runs.
    auto handle = handle_type::create(
        m_events_loop, [data = m_data, &async = m_async](handle_type::ptr, std::weak_ptr<handle_type> _weak_self) {
            async.run_command(data->m_argv, data->m_argv_len, [_weak_self](reply _reply) {
                // A reply that arrives after the handle is gone is dropped.
                if (auto self = _weak_self.lock()) {
                    self->return_result(std::move(_reply));
                }
            });
        });
    handle->start();
    return handle;
}

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
