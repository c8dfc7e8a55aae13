#pragma once

#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

#include "core/logger.h"
#include "core/redis/context.h"
#include "core/signals.h"
#include "core/timestamp.h"
#include "checkpoint/persistent_storage.h"

namespace orvix {

// Keeps the timestamp in Redis under "kafka:<topic>" as ISO 8601 text and
// caches it: Redis is read once, at construction, and written on every set,
// again whenever the Redis connection comes back after a loss (a server
// without persistence comes back empty), and at a stop.
class persistent_storage_impl : public persistent_storage, private boost::noncopyable
{
public:
    // Reads the stored timestamp; a Redis error leaves the constructor.
    persistent_storage_impl(boost::string_view _topic, libs::core::redis::context& _redis_context,
                            libs::core::logger& _logger);

    boost::optional<libs::core::timestamp> get_last_timestamp() const override;

    // Caches the timestamp, then writes it; a failed write throws (the cache
    // keeps the new value).
    void set_last_timestamp(libs::core::timestamp _timestamp) override;
    bool is_saved() const override;
    // Tries twice, each time allowing the Redis client to reconnect at once:
    // the first write may find the connection dead only now (a server that
    // restarted since the last command), the second then uses a new one. On
    // a Redis that does not answer this costs up to twice the connect and
    // command time-outs.
    bool save_at_stop(libs::core::timestamp _timestamp) override;

private:
    // Writes the cached timestamp, if any, to Redis; a failure throws.
    void write();

    const std::string m_root_prefix;
    libs::core::logger& m_logger;
    libs::core::redis::context& m_redis_context;
    boost::optional<libs::core::timestamp> m_last_timestamp;
    // Whether Redis holds m_last_timestamp (as far as this storage knows).
    bool m_saved = true;
    // Last: it goes first, before what the slot uses.
    libs::core::scoped_connection m_reconnected;
};

}  // namespace orvix
