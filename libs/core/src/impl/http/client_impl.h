#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/utility/string_view.hpp>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/http/client.h"
#include "core/logger.h"
#include "http/shared_curl_data.h"

namespace orvix {
namespace libs {
namespace core {
namespace http {

// The HTTP client over libcurl. Synchronous requests run on the caller's
// thread; asynchronous ones on the worker loop "http_client::worker", which
// num_threads pool threads run, with their results posted back to the loop
// that made the client. Requests share connections, name look-ups, TLS
// sessions and cookies through the client's libcurl share.
class client_impl : public client
{
public:
    // num_threads must be at least 1.
    client_impl(events_loop& _main_events_loop, core& _core, const component_logger& _logger,
                const std::string& _address, std::chrono::seconds _timeout,
                const std::vector<method>& _disabled_methods, int _num_threads);
    // Discards the queued requests, aborts those in progress and waits for
    // the worker threads; no result of an unfinished request is delivered.
    ~client_impl() override;

    result perform_request(method _method, boost::string_view _address) override;
    result perform_request(method _method, boost::string_view _address, boost::string_view _body) override;
    handle::ptr perform_async_request(method _method, std::string _address, handle::callback _callback) override;
    handle::ptr perform_async_request(method _method, std::string _address, std::string _body,
                                      handle::callback _callback) override;
    handle::ptr perform_async_request(method _method, std::string _address, std::string _body) override;
    const std::string& base_url() const override { return m_address; }

private:
    using closing_flag = std::shared_ptr<std::atomic<bool>>;

    result perform_request_impl(method _method, boost::string_view _address, boost::string_view _body);
    handle::ptr perform_async_request_impl(method _method, std::string _address, std::string _body);

    events_loop& m_main_events_loop;
    const component_logger& m_logger;
    const std::string m_address;
    const std::chrono::seconds m_timeout;
    const std::set<method> m_disabled_methods;
    // Set first when the client is destroyed; the work that may outlive the
    // client (queued tasks, results on their way, handles) holds it.
    const closing_flag m_closing;
    shared_curl_data m_shared_curl_data;
    events_loop::ptr m_worker_events_loop;
    events_loop::work::ptr m_worker_events_loop_work;
    boost::asio::thread_pool m_worker_thread_pool;
};

}  // namespace http
}  // namespace core
}  // namespace libs
}  // namespace orvix
