/*
 * Remembers one timestamp in memory and under a Redis key. The constructor fills the memory copy
 * from the key, and get_last_timestamp() answers from that copy alone. Both setters change the
 * copy first and then go through write(), which sends whatever the copy holds; the reconnect slot
 * calls the same write(). m_saved is lowered by a setter before its attempt and raised only after
 * a confirmed write.
 */
#include "checkpoint/persistent_storage_impl.h"

#include "core/exception.h"
#include "core/redis/reply.h"

namespace orvix {

persistent_storage_impl::persistent_storage_impl(boost::string_view _topic, libs::core::redis::context& _redis_context,
                                                 libs::core::logger& _logger)
    : m_root_prefix("kafka:" + _topic.to_string())
    , m_logger(_logger)
    , m_redis_context(_redis_context)
{
    const auto stored = m_redis_context.get(m_root_prefix)->execute();
    // A reply of another type, as for a missing key, leaves the timestamp none without a log line.
    if (stored.get_type() == libs::core::redis::reply_type::STRING) {
        const auto text = stored.as_string_view();
        m_last_timestamp = libs::core::timestamp::try_parse(text);
        if (!m_last_timestamp) {
            m_logger.error("Error: invalid timestamp in redis! Key: '%1%', value: %2%") % m_root_prefix % text;
        }
    }
    m_reconnected = m_redis_context.on_reconnect([this]() {
        try {
            write();
        } catch (...) {
            m_logger.error("Cannot restore the last delivered timestamp in redis! Key: '%1%': %2%") % m_root_prefix
                % libs::core::exception_to_string();
        }
    });
}

boost::optional<libs::core::timestamp> persistent_storage_impl::get_last_timestamp() const
{
    return m_last_timestamp;
}

void persistent_storage_impl::set_last_timestamp(libs::core::timestamp _timestamp)
{
    m_last_timestamp = _timestamp;
    m_saved = false;
    write();
}

bool persistent_storage_impl::is_saved() const
{
    return m_saved;
}

bool persistent_storage_impl::save_at_stop(libs::core::timestamp _timestamp)
{
    m_last_timestamp = _timestamp;
    m_saved = false;
    std::string failure;
    for (int attempt = 0; attempt < 2 && !m_saved; ++attempt) {
        try {
            // Needed on each pass, so that the retry can open a new connection as well.
            m_redis_context.allow_reconnect();
            write();
        } catch (...) {
            failure = libs::core::exception_to_string();
        }
    }
    if (!m_saved) {
        // Said whatever was logged before: the next start reads this key.
        m_logger.error("Cannot store the last delivered timestamp at stop (%1%); set it by hand! Key: '%2%', "
                       "value: %3%")
            % failure % m_root_prefix % _timestamp.to_iso_8601(true, 'T', true);
    }
    return m_saved;
}

void persistent_storage_impl::write()
{
    // The reconnect slot can get here before a timestamp is known; there is nothing to restore
    // then.
    if (!m_last_timestamp) {
        return;
    }
    const auto command_ptr = m_redis_context.set(m_root_prefix, m_last_timestamp->to_iso_8601(true, 'T', true));
    auto& command = *command_ptr;
    // An answer other than OK throws here, before the flag is raised.
    CORE_CHECK(command.execute().try_string_view() == boost::string_view{ "OK" });
    m_saved = true;
}

}  // namespace orvix
