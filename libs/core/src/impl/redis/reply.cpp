/*
 * Gives typed access to a hiredis reply. A reply owns the whole record, while elements, arrays and
 * string views only point into it and are valid no longer than it is. Accessors check the record's
 * type first and throw on a mismatch, without converting between text and integers.
 */
#include "core/redis/reply.h"

#include <limits>

#include <hiredis/hiredis.h>

#include "core/exception.h"

namespace orvix {
namespace libs {
namespace core {
namespace redis {

reply_type reply_element::get_type() const
{
    // Relies on the enumerators having the same values as the library's REDIS_REPLY codes.
    return static_cast<reply_type>(m_reply.get().type);
}

boost::optional<boost::string_view> reply_element::try_string_view() const
{
    const redisReply& record = m_reply.get();
    switch (record.type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
        // The explicit length keeps zero bytes inside the text.
        return boost::string_view(record.str, record.len);
    default:
        return boost::none;
    }
}

boost::string_view reply_element::as_string_view() const
{
    auto text = try_string_view();
    if (!text) {
        throw exception("Reply is not string, actual type: " + redis::to_string(get_type()).to_string(), CORE_LOCATION);
    }
    return *text;
}

std::string reply_element::to_string() const
{
    return as_string_view().to_string();
}

reply_array reply_element::as_array() const
{
    const redisReply& record = m_reply.get();
    if (record.type != REDIS_REPLY_ARRAY) {
        throw exception("Reply is not array, actual type: " + redis::to_string(get_type()).to_string(), CORE_LOCATION);
    }
    // Copies no elements: the array refers to the record's own pointer table.
    return reply_array(record.element, record.elements);
}

long long reply_element::to_long_long() const
{
    const redisReply& record = m_reply.get();
    if (record.type != REDIS_REPLY_INTEGER) {
        throw exception("Reply is not integer, actual type: " + redis::to_string(get_type()).to_string(),
                        CORE_LOCATION);
    }
    return record.integer;
}

int reply_element::to_int() const
{
    const long long value = to_long_long();
    // With a 32-bit int, 3000000000 is refused here instead of being cut to a wrong number.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw exception("Reply integer is out of the int range: " + std::to_string(value), CORE_LOCATION);
    }
    return static_cast<int>(value);
}

reply_element reply_array::operator[](std::size_t _index) const
{
    // For size 2 the valid indexes are 0 and 1; an empty array refuses them all.
    if (_index >= m_size) {
        throw exception("Index out of range", CORE_LOCATION);
    }
    return reply_element(*m_data[_index]);
}

iteration_result reply_array::for_each_element(const callback& _callback) const
{
    for (std::size_t i = 0; i < m_size; ++i) {
        // A false from the callback ends the walk; an empty array finishes without calling it.
        if (!_callback(reply_element(*m_data[i]))) {
            return iteration_result::interrupted;
        }
    }
    return iteration_result::finished;
}

void reply::reply_deleter::operator()(redisReply* _reply) const
{
    // Frees the nested elements as well, so they need no release of their own.
    freeReplyObject(_reply);
}

// The pointer must not be null, as the base is bound to the record before ownership is taken.
reply::reply(redisReply* _reply)
    : reply_element(*_reply)
    , m_reply(_reply)
{
}

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
