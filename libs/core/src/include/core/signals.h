#pragma once

#include <boost/core/noncopyable.hpp>
#include <boost/signals2.hpp>
#include <utility>

namespace orvix {
namespace libs {
namespace core {

// A signal connection that disconnects itself when destroyed.
class scoped_connection : public boost::signals2::scoped_connection, private boost::noncopyable
{
public:
    scoped_connection() = default;
    scoped_connection(boost::signals2::connection&& _connection)  // NOLINT: implicit by design
        : boost::signals2::scoped_connection(std::move(_connection))
    {
    }
    // Written out: defaulted ones would be deleted by boost::noncopyable.
    scoped_connection(scoped_connection&& _other) noexcept
        : boost::signals2::scoped_connection(std::move(_other))
        , boost::noncopyable()
    {
    }
    scoped_connection& operator=(scoped_connection&& _other) noexcept
    {
        boost::signals2::scoped_connection::operator=(std::move(_other));
        return *this;
    }
    scoped_connection& operator=(boost::signals2::connection&& _connection)
    {
        boost::signals2::scoped_connection::operator=(std::move(_connection));
        return *this;
    }
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
