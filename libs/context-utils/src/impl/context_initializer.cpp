/*
 * Loads lists of site objects over HTTP and passes their elements to callbacks. The blocking path
 * runs from initialize through for_each_object_on_server to perform_get_request, which repeats the
 * request until it has an answer, and then walks the list. The asynchronous path sends one request
 * and leaves the walk to its caller, who can use for_each_object. Creating callbacks must be
 * registered before initialize reaches their kind.
 */
#include "context_initializer.h"

#include <thread>
#include <utility>

#include "core/exception.h"
#include "core/json.h"

namespace orvix {
namespace libs {
namespace context_utils {

namespace http = orvix::libs::core::http;

namespace {

// The body of a successful answer (empty for a request that was not sent).
boost::string_view body_of(const http::result& _result)
{
    const auto& body = _result.data();
    // The view does not own the text, so both callers parse it in the same expression, while the
    // result is still alive.
    return body ? boost::string_view(*body) : boost::string_view();
}

}  // namespace

// Before C++17 a static constexpr member needs this definition once it is bound to a reference, as
// sleep_for does with its argument.
constexpr std::chrono::seconds context_initializer::retry_pause;

// The character behind m_lifetime is never read; only its ownership matters, since the weak
// pointers given out expire together with the loader.
context_initializer::context_initializer(http::client& _http_client, orvix::libs::core::events_loop& _events_loop,
                                         const orvix::libs::core::component_logger& _logger)
    : m_http_client(_http_client)
    , m_events_loop(_events_loop)
    , m_logger(_logger)
    , m_lifetime(std::make_shared<const char>(0))
{
}

context_initializer::~context_initializer() = default;

void context_initializer::on_zone_creating(callback _callback)
{
    m_zone_creating_callback = std::move(_callback);
}

void context_initializer::on_trackable_object_creating(callback _callback)
{
    m_trackable_object_creating_callback = std::move(_callback);
}

void context_initializer::on_sublocation_creating(callback _callback)
{
    m_sublocation_creating_callback = std::move(_callback);
}

void context_initializer::on_node_creating(callback _callback)
{
    m_node_creating_callback = std::move(_callback);
}

void context_initializer::initialize()
{
    // The table points at the members instead of copying them, so a callback registered while an
    // earlier kind is loading is still seen when its own kind's turn comes.
    const std::pair<const object_info*, const callback*> kinds[] = {
        {&object_infos::trackable_object, &m_trackable_object_creating_callback},
        {&object_infos::zone, &m_zone_creating_callback},
        {&object_infos::sublocation, &m_sublocation_creating_callback},
        {&object_infos::node, &m_node_creating_callback},
    };
    for (const auto& kind : kinds) {
        // A copy: the callback may register another one for its kind, which
        // would destroy the function while it runs.
        const callback creating = *kind.second;
        if (!creating) {
            continue;
        }
        // Returning true each time keeps the walk going to the end of the list.
        for_each_object_on_server(*kind.first, [&creating](const json_object& _object) {
            creating(_object);
            return true;
        });
    }
}

bool context_initializer::for_each_object_on_server(const object_info& _info, const bool_callback& _callback)
{
    const json_answer answer = perform_get_request(_info.m_rest_endpoint);
    return for_each_object(_info, answer, _callback);
}

context_initializer::request_handle context_initializer::get_objects_async(const object_info& _info,
                                                                           answer_callback _callback) const
{
    // A weak pointer does not keep the loader alive; it tells the handler whether the raw self may
    // still be used. The object_info is also held by address and must outlive the request.
    std::weak_ptr<const void> lifetime = m_lifetime;
    const context_initializer* self = this;
    const object_info* info = &_info;
    return m_http_client.perform_async_request(
        http::method::get, _info.m_rest_endpoint,
        [self, lifetime, info, callback = std::move(_callback)](http::result _result) {
            // The loader (with its logger) is gone: nobody is left to take the answer.
            if (lifetime.expired()) {
                return;
            }
            if (_result.ok()) {
                json_answer answer(orvix::libs::core::json::parse(body_of(_result), CORE_LOCATION));
                callback(std::move(answer));
                return;
            }
            self->log_failed_request(_result, info->m_rest_endpoint);
            callback(boost::none);
        });
}

bool context_initializer::for_each_object(const object_info& _info, const json_answer& _answer,
                                          const bool_callback& _callback) const
{
    const Json::Value& list = _answer.get_json()[_info.m_rest_json_name];
    // A missing member comes back from JsonCpp as a null value and so ends in this exception too.
    // An empty array passes, and the function returns true without a call.
    if (!list.isArray()) {
        throw orvix::libs::core::exception("\"" + _info.m_rest_json_name + "\" is not an array!", CORE_LOCATION);
    }
    for (const Json::Value& element : list) {
        if (!_callback(json_object(element))) {
            return false;
        }
    }
    return true;
}

json_answer context_initializer::perform_get_request(const std::string& _path)
{
    for (;;) {
        // Tested before each attempt, the first included. A stop during the pause is noticed only
        // when the 5 seconds are over, and a request already under way is finished first; if it
        // succeeds, its answer is still returned.
        if (m_events_loop.is_stopped()) {
            throw orvix::libs::core::exception("Interrupted", CORE_LOCATION);
        }
        http::result result = m_http_client.perform_request(http::method::get, _path);
        if (result.ok()) {
            return json_answer(orvix::libs::core::json::parse(body_of(result), CORE_LOCATION));
        }
        log_failed_request(result, _path);
        // The loop does not run meanwhile: the caller waits for its list.
        std::this_thread::sleep_for(retry_pause);
    }
}

void context_initializer::log_failed_request(const http::result& _result, const std::string& _path) const
{
    const boost::optional<int> code = _result.status_code();
    const boost::optional<std::string> error = _result.error();
    // A result without a status code is logged as -1 and one without an error text as {NONE}, so
    // the three placeholders are always filled.
    m_logger.error("Request failed with code: %1%, addr: %2%, response %3%").location(CORE_LOCATION)
        % (code ? *code : -1) % _path % (error ? *error : std::string("{NONE}"));
}

}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
