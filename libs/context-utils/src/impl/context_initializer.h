#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>

#include "context_utils/object_info.h"
#include "core/async_operation_handle.h"
#include "core/events_loop.h"
#include "core/http/client.h"
#include "core/http/result.h"
#include "core/logger.h"
#include "json_value.h"

namespace orvix {
namespace libs {
namespace context_utils {

// The site-server loader: fetches the complete list of one kind of site
// object and hands its elements, one by one, to a callback. The blocking load
// retries a failed request every 5 seconds until it succeeds or the events
// loop is stopped; the asynchronous load reports a failure once.
// The HTTP client, the events loop and the logger must outlive the loader.
class context_initializer : private boost::noncopyable
{
public:
    using callback = std::function<void(const json_object&)>;
    using bool_callback = std::function<bool(const json_object&)>;
    using answer_callback = std::function<void(boost::optional<json_answer>)>;
    using request_handle = orvix::libs::core::async_operation_handle<orvix::libs::core::http::result>::ptr;

    // The pause between two attempts of the blocking load.
    static constexpr std::chrono::seconds retry_pause{5};

    context_initializer(orvix::libs::core::http::client& _http_client, orvix::libs::core::events_loop& _events_loop,
                        const orvix::libs::core::component_logger& _logger);
    ~context_initializer();

    // One creating callback per kind; a new one replaces the previous one.
    void on_zone_creating(callback _callback);
    void on_trackable_object_creating(callback _callback);
    void on_sublocation_creating(callback _callback);
    void on_node_creating(callback _callback);

    // Blocking load, in this order, of the trackable objects, zones,
    // sublocations and nodes, each kind only when its creating callback is
    // set; every element goes to that callback.
    void initialize();

    // Blocking load of one kind, then for_each_object over the answer.
    bool for_each_object_on_server(const object_info& _info, const bool_callback& _callback);

    // Asynchronous load of one kind: the callback later receives the parsed
    // answer, or none when the request failed (logged here). Dropping the
    // handle drops the answer. An answer that arrives after the loader is
    // gone is dropped too.
    request_handle get_objects_async(const object_info& _info, answer_callback _callback) const;

    // Hands the elements of the answer's list, in order, to the callback and
    // stops at the first false, which it returns; true otherwise. Throws when
    // the list member is not an array.
    bool for_each_object(const object_info& _info, const json_answer& _answer, const bool_callback& _callback) const;

    // Expires when the loader is destroyed: work that may outlive the loader
    // (a timer tick, a pending answer) tests it before calling the loader.
    std::weak_ptr<const void> get_lifetime() const { return m_lifetime; }

    // The logger of the site context, for what its users report about a list.
    const orvix::libs::core::component_logger& get_logger() const { return m_logger; }

private:
    // The blocking request with its retries.
    json_answer perform_get_request(const std::string& _path);

    void log_failed_request(const orvix::libs::core::http::result& _result, const std::string& _path) const;

    orvix::libs::core::http::client& m_http_client;
    orvix::libs::core::events_loop& m_events_loop;
    const orvix::libs::core::component_logger& m_logger;
    callback m_zone_creating_callback;
    callback m_trackable_object_creating_callback;
    callback m_sublocation_creating_callback;
    callback m_node_creating_callback;
    std::shared_ptr<const char> m_lifetime;
};

}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
