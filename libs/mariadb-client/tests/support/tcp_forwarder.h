#pragma once

#include <atomic>
#include <thread>

namespace mariadb_client_test {

// Forwards TCP connections from a loopback port of its own to a loopback
// target port, so that a test can take the "server" away and bring it back.
class tcp_forwarder
{
public:
    // Starts listening on a free loopback port.
    explicit tcp_forwarder(int _target_port);
    ~tcp_forwarder();
    tcp_forwarder(const tcp_forwarder&) = delete;
    tcp_forwarder& operator=(const tcp_forwarder&) = delete;

    int port() const { return m_port; }

    // Stops listening and closes every forwarded connection (both ends).
    void stop();
    // Listens again on the same port.
    void start();

private:
    void run(int _listener);

    int m_target_port;
    int m_port = 0;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};

}  // namespace mariadb_client_test
