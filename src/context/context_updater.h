#pragma once

#include <boost/core/noncopyable.hpp>

#include "context/writable_context.h"
#include "context_utils/context_synchronizer.h"
#include "core/events_loop.h"
#include "core/http/client.h"
#include "core/logger.h"
#include "core/zmq/message_stream.h"

namespace orvix {

// Fills the site context holder: loads the trackable objects and the
// sublocations from the site server and keeps them current from the bus's
// "notify" messages and a reload every 3 hours. Main thread only.
class context_updater : private boost::noncopyable
{
public:
    // Blocks the main loop until both lists have arrived. Any failure throws;
    // the holder then keeps what it held before, and the next attempt starts
    // anew. The holder, the client, the stream, the loop and the logger must
    // outlive the updater.
    context_updater(context::writable_context& _context, libs::core::http::client& _http_client,
                    libs::core::message_stream& _message_stream, libs::core::events_loop& _events_loop,
                    libs::core::logger& _logger);
    // The subscription goes first, so that no message reaches the synchronizer
    // while it is destroyed.
    ~context_updater();

private:
    libs::context_utils::context_synchronizer::ptr m_synchronizer;
    libs::core::message_stream::subscription::ptr m_notify_subscription;
    context::writable_context& m_context;
    libs::core::logger& m_logger;
    libs::core::http::client& m_http_client;
    libs::core::events_loop& m_events_loop;
};

}  // namespace orvix
