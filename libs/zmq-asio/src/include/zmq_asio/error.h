#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace orvix {
namespace zmq_asio {

// The error category of libzmq's error numbers: the name is "zmq" and the
// message of a code is libzmq's own text for it (zmq_strerror). Numbers that
// libzmq shares with the system (EAGAIN, EINVAL, EADDRINUSE, ...) compare equal
// to the generic conditions, so `ec == boost::system::errc::resource_unavailable_try_again`
// works; libzmq's own numbers (EFSM, ETERM, ...) have no generic equivalent.
const boost::system::error_category& error_category() noexcept;

// The code of a libzmq error number.
boost::system::error_code make_error_code(int _zmq_errno) noexcept;

// The code of the last libzmq failure of the calling thread (zmq_errno).
boost::system::error_code last_error() noexcept;

// Throws `boost::system::system_error` of the code; its what() is
// "<_what>: <libzmq's text>".
[[noreturn]] void throw_error(const boost::system::error_code& _error, const std::string& _what);

}  // namespace zmq_asio
}  // namespace orvix
