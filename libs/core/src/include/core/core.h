#pragma once

#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "core/events_loop.h"
#include "core/logger.h"

namespace orvix {
namespace libs {
namespace core {

// The root object: it makes the events loops, which all log through its one
// component logger "core". It must outlive every loop it made.
class core : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<core>;

    static ptr create(const logger& _logger);

    virtual ~core() = default;

    // The name is accepted and kept nowhere.
    virtual events_loop::ptr create_events_loop(const std::string& _name) = 0;
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
