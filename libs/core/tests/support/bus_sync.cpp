/*
 * Alternates publishing to a one-off channel and running the loop until the subscription's
 * callback sets a flag or the deadline passes.
 */
#include "support/bus_sync.h"

#include <atomic>
#include <chrono>

namespace kelvane_test {

bool sync_subscriptions(orvix::libs::core::message_stream& _stream,
                        const std::function<void(const std::string&)>& _publish,
                        const std::function<void(const std::function<bool()>&)>& _run)
{
    static std::atomic<int> syncs{0};
    const std::string channel = "~sync" + std::to_string(++syncs) + "|";
    bool arrived = false;
    auto token = _stream.subscribe(channel, [&arrived](boost::string_view) { arrived = true; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!arrived && std::chrono::steady_clock::now() < deadline) {
        // Sent anew in each round, because a frame published before the subscription takes effect
        // is lost.
        _publish(channel + "{}");
        _run([&arrived]() { return arrived; });
    }
    return arrived;
}

}  // namespace kelvane_test
