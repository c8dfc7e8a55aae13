/*
 * Makes libzmq error numbers usable as boost error codes: last_error() wraps zmq_errno() in a code
 * of the "zmq" category, and throw_error() turns a code into an exception. Since zmq_errno()
 * reflects the latest failure, last_error() has to run before another libzmq call can replace it.
 */
#include "zmq_asio/error.h"

#include <string>

#include <zmq.hpp>

namespace orvix {
namespace zmq_asio {

namespace {

class zmq_error_category final : public boost::system::error_category
{
public:
    const char* name() const noexcept override { return "zmq"; }

    std::string message(int _ev) const override { return zmq_strerror(_ev); }

    char const* message(int _ev, char* _buffer, std::size_t _length) const noexcept override
    {
        // zmq_strerror returns a static text (or strerror's for system numbers).
        const char* text = zmq_strerror(_ev);
        if (_buffer == nullptr || _length == 0) {
            return text;
        }
        std::size_t i = 0;
        // Keeps room for the terminator: a length of 4 takes at most three characters, a length of
        // 1 gives an empty string.
        for (; i + 1 < _length && text[i] != '\0'; ++i) {
            _buffer[i] = text[i];
        }
        _buffer[i] = '\0';
        return _buffer;
    }

    boost::system::error_condition default_error_condition(int _ev) const noexcept override
    {
        // Below ZMQ_HAUSNUMERO the numbers are the system's errno values.
        if (_ev > 0 && _ev < ZMQ_HAUSNUMERO) {
            // Lets a code holding EAGAIN, say, compare equal to the matching generic condition.
            return boost::system::error_condition(_ev, boost::system::generic_category());
        }
        return boost::system::error_condition(_ev, *this);
    }
};

}  // namespace

const boost::system::error_category& error_category() noexcept
{
    // Boost tells categories apart by identity, so the codes made here share one instance.
    static const zmq_error_category category;
    return category;
}

boost::system::error_code make_error_code(int _zmq_errno) noexcept
{
    return boost::system::error_code(_zmq_errno, error_category());
}

boost::system::error_code last_error() noexcept
{
    return make_error_code(zmq_errno());
}

void throw_error(const boost::system::error_code& _error, const std::string& _what)
{
    throw boost::system::system_error(_error, _what);
}

}  // namespace zmq_asio
}  // namespace orvix
