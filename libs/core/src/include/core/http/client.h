#pragma once

#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/utility/string_view.hpp>

#include "core/async_operation_handle.h"
#include "core/http/method.h"
#include "core/http/result.h"

namespace orvix {
namespace libs {
namespace core {
namespace http {

// Requests to one server, given once as a base URL; each address is the path
// appended to it unchanged. Requests of a disabled method are not sent and
// count as successful (status 200, empty data). Made by
// events_loop::create_http_client; use it on the thread of that loop.
class client : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<client>;
    using handle = async_operation_handle<result>;

    virtual ~client() = default;

    // One request on the caller's thread, without and with a body (a body is
    // sent as "content-type: application/json").
    virtual result perform_request(method _method, boost::string_view _address) = 0;
    virtual result perform_request(method _method, boost::string_view _address, boost::string_view _body) = 0;

    // One request on a worker thread; the result is delivered to the callback
    // on the loop that made the client. Releasing the handle cancels the
    // request (or discards its result); restarting it sends the same request
    // again. Results of requests still unfinished when the client is
    // destroyed are never delivered.
    virtual handle::ptr perform_async_request(method _method, std::string _address, handle::callback _callback) = 0;
    virtual handle::ptr perform_async_request(method _method, std::string _address, std::string _body,
                                              handle::callback _callback) = 0;
    // The caller sets the callback itself, on the loop's thread.
    virtual handle::ptr perform_async_request(method _method, std::string _address, std::string _body) = 0;

    // The base URL the client was made with.
    virtual const std::string& base_url() const = 0;
};

}  // namespace http
}  // namespace core
}  // namespace libs
}  // namespace orvix
