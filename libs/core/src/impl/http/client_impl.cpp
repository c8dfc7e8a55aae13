/*
 * Sends HTTP requests through libcurl, with one easy handle for each request. A blocking request
 * runs perform_request_impl on the calling thread. An asynchronous one passes from its handle to
 * the worker loop, runs the same function on a pool thread and returns as a post to the main loop,
 * where the handle gets the result if it still exists. The shared closing flag, set by the
 * destructor, is checked at each of these stages and during the transfer itself.
 */
#include "http/client_impl.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <curl/curl.h>

#include "core/async_operation_handle_impl.h"
#include "core/exception.h"
#include "core/version.h"

namespace orvix {
namespace libs {
namespace core {
namespace http {

namespace {

struct easy_handle_cleanup
{
    void operator()(CURL* _handle) const { curl_easy_cleanup(_handle); }
};

struct header_list_cleanup
{
    void operator()(curl_slist* _list) const { curl_slist_free_all(_list); }
};

constexpr long connect_timeout_seconds = 10;

// libcurl's write function: appends each received block to the body.
std::size_t append_block(char* _data, std::size_t _size, std::size_t _count, void* _body)
{
    const std::size_t length = _size * _count;
    // libcurl is C code: an exception from a failed allocation must not unwind through it.
    try {
        static_cast<std::string*>(_body)->append(_data, length);
    } catch (...) {
        return 0;  // libcurl ends the transfer with a write error
    }
    return length;
}

// libcurl's progress function: ends a transfer once its client is going.
int abort_when_closing(void* _closing, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A non-zero value makes curl_easy_perform return an error, so the destructor need not wait
    // out the whole timeout.
    return static_cast<const std::atomic<bool>*>(_closing)->load() ? 1 : 0;
}

std::size_t checked_thread_count(int _num_threads)
{
    // Checked before the cast: -1 would become the largest std::size_t.
    CORE_CHECK(_num_threads >= 1);
    return static_cast<std::size_t>(_num_threads);
}

}  // namespace

client_impl::client_impl(events_loop& _main_events_loop, core& _core, const component_logger& _logger,
                         const std::string& _address, std::chrono::seconds _timeout,
                         const std::vector<method>& _disabled_methods, int _num_threads)
    : m_main_events_loop(_main_events_loop)
    , m_logger(_logger)
    , m_address(_address)
    , m_timeout(_timeout)
    , m_disabled_methods(_disabled_methods.begin(), _disabled_methods.end())
    , m_closing(std::make_shared<std::atomic<bool>>(false))
    , m_worker_events_loop(_core.create_events_loop("http_client::worker"))
    , m_worker_events_loop_work(m_worker_events_loop->create_work())
    , m_worker_thread_pool(checked_thread_count(_num_threads))
{
    // Each task occupies one pool thread until the worker loop is stopped. The work object made
    // above must exist by now, or the threads would find an empty loop and leave before the first
    // request.
    for (int i = 0; i < _num_threads; ++i) {
        // A handler that throws is logged and the thread goes on serving the
        // loop: it must not end the process.
        boost::asio::post(m_worker_thread_pool,
                          [this]() { m_worker_events_loop->run_catch_exceptions(CORE_LOCATION); });
    }
}

client_impl::~client_impl()
{
    // Queued requests are dropped unsent, transfers in progress are aborted
    // and no result still on its way reaches its handle.
    m_closing->store(true);
    // After the join no pool thread uses the members destroyed next. Tasks still queued may yet be
    // run by the worker loop's own destructor; they see the flag and return.
    m_worker_events_loop_work.reset();
    m_worker_events_loop->stop();
    m_worker_thread_pool.join();
}

result client_impl::perform_request(method _method, boost::string_view _address)
{
    return perform_request_impl(_method, _address, boost::string_view());
}

result client_impl::perform_request(method _method, boost::string_view _address, boost::string_view _body)
{
    return perform_request_impl(_method, _address, _body);
}

client::handle::ptr client_impl::perform_async_request(method _method, std::string _address,
                                                       handle::callback _callback)
{
    return perform_async_request(_method, std::move(_address), std::string(), std::move(_callback));
}

client::handle::ptr client_impl::perform_async_request(method _method, std::string _address, std::string _body,
                                                       handle::callback _callback)
{
    auto request = perform_async_request(_method, std::move(_address), std::move(_body));
    // The request has already started, but its result comes through a post to the main loop: a
    // caller on that loop's thread sets the callback before the result can arrive.
    request->set_callback(std::move(_callback));
    return request;
}

client::handle::ptr client_impl::perform_async_request(method _method, std::string _address, std::string _body)
{
    return perform_async_request_impl(_method, std::move(_address), std::move(_body));
}

result client_impl::perform_request_impl(method _method, boost::string_view _address, boost::string_view _body)
{
    CURL* const curl_handle = curl_easy_init();
    CORE_CHECK(curl_handle != NULL);
    const std::unique_ptr<CURL, easy_handle_cleanup> handle_guard(curl_handle);

    std::unique_ptr<curl_slist, header_list_cleanup> headers;
    // libcurl does not copy the body, so _body must stay valid until the transfer ends. The size
    // is given because a string_view need not end in a zero byte.
    if (!_body.empty()) {
        headers.reset(curl_slist_append(nullptr, "content-type: application/json"));
        CORE_CHECK(headers != nullptr);
        curl_easy_setopt(curl_handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(_body.size()));
        curl_easy_setopt(curl_handle, CURLOPT_POSTFIELDS, _body.data());
    }

    const char* const method_text = to_string(_method);

    std::string body;
    // Joined as they are, with no slash added: "base" and "path" give "basepath".
    const std::string url = m_address + std::string(_address);
    curl_easy_setopt(curl_handle, CURLOPT_USERAGENT, constants::project_name.c_str());
    curl_easy_setopt(curl_handle, CURLOPT_HTTPHEADER, headers.get());
    // Replaces only the method's text: POSTFIELDS alone would send a POST, and with this a put
    // with a body goes out as PUT. The text also stays in force when a redirect is followed.
    curl_easy_setopt(curl_handle, CURLOPT_CUSTOMREQUEST, method_text);
    curl_easy_setopt(curl_handle, CURLOPT_WRITEFUNCTION, &append_block);
    curl_easy_setopt(curl_handle, CURLOPT_WRITEDATA, &body);
    // Limits the whole transfer, connecting included; libcurl takes 0 as no limit.
    curl_easy_setopt(curl_handle, CURLOPT_TIMEOUT, static_cast<long>(m_timeout.count()));
    curl_easy_setopt(curl_handle, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
    curl_easy_setopt(curl_handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl_handle, CURLOPT_SHARE, m_shared_curl_data.get_ptr());
    curl_easy_setopt(curl_handle, CURLOPT_URL, url.c_str());
    // Progress calls are off by default, and without them abort_when_closing would not be called.
    curl_easy_setopt(curl_handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_handle, CURLOPT_XFERINFOFUNCTION, &abort_when_closing);
    curl_easy_setopt(curl_handle, CURLOPT_XFERINFODATA, m_closing.get());

    // A disabled method counts as a success without touching the network: status 200 and empty
    // data.
    if (m_disabled_methods.count(_method) != 0) {
        return result(std::string(), 200);
    }

    const CURLcode code = curl_easy_perform(curl_handle);
    // Only failures of the transfer end here, giving a result without a status code. A 404 is
    // CURLE_OK to libcurl and becomes an error through its status below.
    if (code != CURLE_OK) {
        return result(std::string("curl_easy_perform failed:") + curl_easy_strerror(code));
    }
    long status = 200;
    curl_easy_getinfo(curl_handle, CURLINFO_RESPONSE_CODE, &status);
    return result(std::move(body), static_cast<int>(status));
}

client::handle::ptr client_impl::perform_async_request_impl(method _method, std::string _address, std::string _body)
{
    using handle_impl = async_operation_handle_impl<result>;

    // Shared because a restarted handle runs the function below again, and each run needs the same
    // texts after the caller's strings are gone.
    auto address = std::make_shared<const std::string>(std::move(_address));
    auto body = std::make_shared<const std::string>(std::move(_body));
    // Captured beside this, since the flag can still be read once the client is gone and its
    // members can not.
    const closing_flag closing = m_closing;

    auto request = handle_impl::create(
        m_main_events_loop,
        [this, closing, _method, address, body](handle_impl::ptr, std::weak_ptr<handle_impl> _weak_request) {
            // A handle restarted after its client is gone: nobody serves it.
            if (closing->load()) {
                return;
            }
            m_worker_events_loop->post([this, closing, _method, address, body, _weak_request]() {
                // Released before a worker took it up, or the client is
                // going: nothing is sent.
                if (closing->load() || _weak_request.expired()) {
                    return;
                }
                std::shared_ptr<result> outcome;
                // An exception becomes an error result; otherwise the handle would wait for an
                // answer that does not come.
                try {
                    outcome = std::make_shared<result>(perform_request_impl(_method, *address, *body));
                } catch (...) {
                    m_logger.log_exception(CORE_LOCATION);
                    outcome = std::make_shared<result>(exception_to_string());
                }
                // The handle gets the result on the main loop, and only while
                // the client still exists there.
                m_main_events_loop.post([closing, _weak_request, outcome]() {
                    if (closing->load()) {
                        return;
                    }
                    // The tasks hold the handle weakly, so releasing it drops the result here
                    // instead of keeping the handle alive.
                    if (auto request = _weak_request.lock()) {
                        request->return_result(std::move(*outcome));
                    }
                });
            });
        });
    request->start();
    return request;
}

}  // namespace http
}  // namespace core
}  // namespace libs
}  // namespace orvix
