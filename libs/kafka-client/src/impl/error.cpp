/*
 * Pairs a librdkafka error code with its text and wraps the pair in an exception.
 */
#include "kafka_client/error.h"

#include <utility>

#include <librdkafka/rdkafka.h>

namespace orvix {
namespace kafka_client {

error::error()
    : m_code(0)
    , m_message("Success")
{
}

error::error(int _code, std::string _message)
    : m_code(_code)
    , m_message(std::move(_message))
{
}

bool error::is_permanent_refusal() const noexcept
{
    return m_code == RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE || m_code == RD_KAFKA_RESP_ERR__INVALID_ARG;
}

// The text is copied into the base before _error is moved away, since bases are initialised before
// members.
exception::exception(error _error)
    : std::runtime_error(_error.message())
    , m_error(std::move(_error))
{
}

}  // namespace kafka_client
}  // namespace orvix
