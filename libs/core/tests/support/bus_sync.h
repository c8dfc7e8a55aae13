#pragma once

#include <functional>
#include <string>

#include "core/zmq/message_stream.h"

namespace kelvane_test {

// Waits until a publisher filters by every subscription made so far on the
// stream: subscriptions reach it in order, so once a frame of a fresh channel
// arrives, the earlier ones are in place too. The channel does not begin with
// a letter and sorts after the channels of the tests. _publish sends one
// frame; _run runs the stream's loop until the condition holds or a short
// while has passed. False when the frame has not arrived within 10 s.
bool sync_subscriptions(orvix::libs::core::message_stream& _stream,
                        const std::function<void(const std::string&)>& _publish,
                        const std::function<void(const std::function<bool()>&)>& _run);

}  // namespace kelvane_test
