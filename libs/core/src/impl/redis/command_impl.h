#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/events_loop.h"
#include "core/logger.h"
#include "core/redis/command.h"
#include "redis/async_context.h"
#include "redis/sync_context.h"

namespace orvix {
namespace libs {
namespace core {
namespace redis {

class command_impl : public command
{
public:
    command_impl(events_loop& _events_loop, const component_logger& _logger, sync_context& _sync,
                 async_context& _async);

    command& add_argument(std::string _argument) override;
    reply execute() override;
    async_operation_handle<reply>::ptr execute_async() override;

private:
    // The argument list in the form that the library takes.
    struct data
    {
        // A list: the texts never move while more arguments are appended.
        std::list<std::string> m_argv_keeper;
        std::vector<const char*> m_argv;
        std::vector<std::size_t> m_argv_len;
    };

    events_loop& m_events_loop;
    const component_logger& m_logger;
    sync_context& m_sync;
    async_context& m_async;
    std::shared_ptr<data> m_data;
};

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
