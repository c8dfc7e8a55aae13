#include "context/context_updater.h"

#include <chrono>
#include <string>
#include <utility>

namespace orvix {

namespace {

// Each manager reloads its whole list this often.
constexpr std::chrono::hours forced_update_period{3};

}  // namespace

context_updater::context_updater(context::writable_context& _context, libs::core::http::client& _http_client,
                                 libs::core::message_stream& _message_stream, libs::core::events_loop& _events_loop,
                                 libs::core::logger& _logger)
    : m_synchronizer(libs::context_utils::context_synchronizer::create(_http_client, _events_loop, _logger))
    // Subscribed before the blocking loads, so that a message published
    // meanwhile waits in the socket and is handled once the loop runs again.
    , m_notify_subscription(_message_stream.subscribe(
          "notify",
          [synchronizer = m_synchronizer.get()](boost::string_view _text) {
              synchronizer->handle_notify(std::string(_text.data(), _text.size()));
          }))
    , m_context(_context)
    , m_logger(_logger)
    , m_http_client(_http_client)
    , m_events_loop(_events_loop)
{
    // The managers go into the holder only once both have loaded: a manager of
    // a failed attempt is destroyed here, before the synchronizer it depends on.
    auto trackable_objects = m_synchronizer->make_trackable_objects(forced_update_period);
    auto sublocations = m_synchronizer->make_sublocations(forced_update_period);
    m_synchronizer->initialize();
    m_context.set_trackable_objects(std::move(trackable_objects));
    m_context.set_sublocations(std::move(sublocations));
}

context_updater::~context_updater()
{
    m_notify_subscription.reset();
    m_synchronizer.reset();
}

}  // namespace orvix
