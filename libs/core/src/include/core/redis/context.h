#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
// made by events_loop::create_redis_context. Nothing reconnects.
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
};

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
