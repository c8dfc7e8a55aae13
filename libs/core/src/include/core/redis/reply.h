#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

#include "core/iteration_result.h"
#include "core/redis/reply_type.h"

// The Redis client library's reply record; only the implementation sees inside.
struct redisReply;

namespace orvix {
namespace libs {
namespace core {
namespace redis {

class reply_array;

// A non-owning view of one reply record; valid while the reply that owns the
// record lives.
class reply_element
{
public:
    explicit reply_element(const redisReply& _reply)
        : m_reply(_reply)
    {
    }
    virtual ~reply_element() = default;

    reply_element(const reply_element&) = default;
    reply_element& operator=(const reply_element&) = default;

    reply_type get_type() const;

    // The text of a string, status or error reply; empty for other types.
    boost::optional<boost::string_view> try_string_view() const;
    // The text of a string, status or error reply; throws for other types.
    boost::string_view as_string_view() const;
    std::string to_string() const;

    // The elements of an array reply; throws for other types.
    reply_array as_array() const;

    // The value of an integer reply; throws for other types (and to_int for
    // a value outside the int range).
    long long to_long_long() const;
    int to_int() const;

protected:
    std::reference_wrapper<const redisReply> m_reply;
};

// A non-owning view of the elements of an array reply.
class reply_array
{
public:
    using callback = std::function<bool(const reply_element&)>;

    reply_array(redisReply* const* _data, std::size_t _size)
        : m_data(_data)
        , m_size(_size)
    {
    }

    std::size_t size() const { return m_size; }

    // Throws "Index out of range" for an index not below size().
    reply_element operator[](std::size_t _index) const;

    // Calls the callback with each element in order until it returns false.
    iteration_result for_each_element(const callback& _callback) const;

private:
    redisReply* const* m_data;
    std::size_t m_size;
};

// The owning form of a reply, the one that commands return: movable, not
// copyable; the record is freed with the reply.
class reply : public reply_element
{
public:
    struct reply_deleter
    {
        void operator()(redisReply* _reply) const;
    };

    // Takes ownership of a record allocated by the client library.
    explicit reply(redisReply* _reply);

    reply(reply&&) = default;
    reply& operator=(reply&&) = default;
    reply(const reply&) = delete;
    reply& operator=(const reply&) = delete;

private:
    std::unique_ptr<redisReply, reply_deleter> m_reply;
};

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
