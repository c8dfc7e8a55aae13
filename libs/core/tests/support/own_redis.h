#pragma once

#include <sys/types.h>

namespace kelvane_test {

// A Redis server of one test's own, on a free loopback port, without
// persistence. A test may freeze, restart or stop it without disturbing the
// shared server that other tests use at the same time. Stopped (and thawed
// first) when destroyed.
class own_redis
{
public:
    // Starts the server and waits until it answers PING.
    own_redis();
    ~own_redis();

    own_redis(const own_redis&) = delete;
    own_redis& operator=(const own_redis&) = delete;

    int port() const { return m_port; }

    // Stops the server and starts a new, empty one on the same port.
    void restart();
    // Stops (SIGSTOP) and resumes (SIGCONT) the server: while it is stopped
    // the kernel still accepts connections and data, but nothing answers.
    void freeze();
    void thaw();

private:
    void start();
    void stop();

    int m_port;
    pid_t m_pid = -1;
};

}  // namespace kelvane_test
