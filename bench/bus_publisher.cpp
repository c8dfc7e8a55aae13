// Publishes "$pos" messages on a bound ZeroMQ PUB socket at a fixed rate, as
// the locating system does, for the end-to-end benchmark (bench/e2e_throughput.py).
//
//   bus_publisher <endpoint> <rate per second> <count> <run tag> [<warm-up ms>]
//
// Each message is a position of trackable "tk-bench" in sublocation
// "sl-bench" whose "mac" is "<run tag>-<sequence number>" and whose "ts" is
// the time it was sent (milliseconds), so that a reader of the Kafka topic
// can count the records of one run and measure the delay of each. Publishing
// starts once a subscriber has subscribed to "$pos" and the warm-up (default
// 200 ms) has passed. A full send queue holds the publisher back rather than
// dropping a message. Prints "sent <count> in <seconds> s (<n> held back by a
// full send queue)".
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include <zmq.h>

namespace {

std::string iso_time(std::chrono::system_clock::time_point _now)
{
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(_now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm broken_down{};
    gmtime_r(&seconds, &broken_down);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &broken_down);
    std::snprintf(text + length, sizeof(text) - length, ".%03dZ", static_cast<int>(milliseconds % 1000));
    return text;
}

}  // namespace

int main(int _argc, char** _argv)
{
    if (_argc < 5) {
        std::fprintf(stderr, "usage: %s <endpoint> <rate per second> <count> <run tag> [<warm-up ms>]\n", _argv[0]);
        return 2;
    }
    const std::string endpoint = _argv[1];
    const double rate = std::atof(_argv[2]);
    const long count = std::atol(_argv[3]);
    const std::string tag = _argv[4];
    const int warm_up_ms = _argc > 5 ? std::atoi(_argv[5]) : 200;
    if (rate <= 0 || count < 0) {
        std::fprintf(stderr, "bus_publisher: the rate must be positive and the count not negative\n");
        return 2;
    }

    void* context = zmq_ctx_new();
    // An XPUB socket publishes as a PUB socket does and also shows the
    // subscriptions it gets: publishing starts once the connector has
    // subscribed to the positions' channel.
    void* socket = zmq_socket(context, ZMQ_XPUB);
    // The send high-water mark stays at libzmq's default (1000), as on a real
    // bus, but a full send queue holds the publisher back instead of dropping
    // the message: what the benchmark counts as lost is then lost by the
    // connector, not by a publisher whose I/O thread lacked the CPU for a
    // moment on a busy machine. How often that happened is printed.
    const int no_drop = 1;
    zmq_setsockopt(socket, ZMQ_XPUB_NODROP, &no_drop, sizeof(no_drop));
    const int linger_ms = 10000;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger_ms, sizeof(linger_ms));
    if (zmq_bind(socket, endpoint.c_str()) != 0) {
        std::fprintf(stderr, "bus_publisher: cannot bind %s: %s\n", endpoint.c_str(), zmq_strerror(zmq_errno()));
        return 1;
    }
    const int receive_timeout_ms = 500;
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &receive_timeout_ms, sizeof(receive_timeout_ms));
    const auto subscription_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        char subscription[64];
        const int size = zmq_recv(socket, subscription, sizeof(subscription), 0);
        if (size >= 5 && subscription[0] == 1 && std::string(subscription + 1, 4) == "$pos") {
            break;
        }
        if (std::chrono::steady_clock::now() > subscription_deadline) {
            std::fprintf(stderr, "bus_publisher: nobody subscribed to \"$pos\" within 60 s\n");
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(warm_up_ms));

    using clock = std::chrono::steady_clock;
    const auto interval = std::chrono::duration<double>(1.0 / rate);
    const auto start = clock::now();
    // Sent in small batches at their due time: sleeping per message would not
    // keep up with high rates.
    std::string ts = iso_time(std::chrono::system_clock::now());
    auto ts_refreshed = clock::now();
    std::string message;
    long held_back = 0;
    for (long sent = 0; sent < count;) {
        const auto now = clock::now();
        const long due = std::min(count, static_cast<long>((now - start) / interval) + 1);
        if (due <= sent) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        if (now - ts_refreshed >= std::chrono::microseconds(500)) {
            ts = iso_time(std::chrono::system_clock::now());
            ts_refreshed = now;
        }
        for (; sent < due; ++sent) {
            message = "$pos {\"tk_uid\":\"tk-bench\",\"ts\":\"" + ts +
                      "\",\"data\":{\"x\":1520,\"y\":-340,\"z\":120,\"sl_uid\":\"sl-bench\",\"mac\":\"" + tag + "-" +
                      std::to_string(sent) +
                      "\",\"type\":\"uwb\",\"er\":12,\"slvr_mode\":\"2d\",\"inactive\":false,\"fom\":87}}";
            bool waited = false;
            while (zmq_send(socket, message.data(), message.size(), ZMQ_DONTWAIT) < 0) {
                if (zmq_errno() != EAGAIN) {
                    std::fprintf(stderr, "bus_publisher: send failed: %s\n", zmq_strerror(zmq_errno()));
                    return 1;
                }
                if (!waited) {
                    ++held_back;
                    waited = true;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }
    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    std::printf("sent %ld in %.3f s (%ld held back by a full send queue)\n", count, seconds, held_back);
    zmq_close(socket);
    zmq_ctx_term(context);
    return 0;
}
