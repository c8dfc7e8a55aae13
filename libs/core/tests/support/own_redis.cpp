/*
 * Runs a redis-server child process for a test. The constructor picks a port, and start() forks,
 * executes the server and polls it with PING until it answers; stop() ends and reaps it. These
 * steps share m_pid, which is -1 when there is no child to signal. restart() keeps m_port, so
 * clients find the new server at the same address.
 */
#include "support/own_redis.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvane_test {

namespace {

sockaddr_in loopback(int _port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port that nothing listens on right now (the kernel's pick).
int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose; getsockname then overwrites address with the port it picked.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("own_redis: no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Whether the server on the port answers PING.
bool answers(int _port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    // Keeps read() from blocking for more than a second when a server accepts the connection but
    // does not answer.
    const timeval timeout{ 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address = loopback(_port);
    bool pong = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::write(fd, "PING\r\n", 6) == 6) {
        char buffer[16] = {};
        // Reading one byte less than the buffer holds keeps a terminating zero for strncmp.
        pong = ::read(fd, buffer, sizeof(buffer) - 1) > 0 && std::strncmp(buffer, "+PONG", 5) == 0;
    }
    ::close(fd);
    return pong;
}

}  // namespace

own_redis::own_redis()
    : m_port(free_port())
{
    start();
}

own_redis::~own_redis()
{
    stop();
}

void own_redis::start()
{
    const std::string port = std::to_string(m_port);
    m_pid = ::fork();
    if (m_pid < 0) {
        throw std::runtime_error("own_redis: fork failed");
    }
    if (m_pid == 0) {
        // This branch runs in the child. execlp returns only on failure, and _exit then ends the
        // child, which the waitpid in the parent's loop notices.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no", "--dir", "/tmp", nullptr);
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answers(m_port)) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // The child is already reaped, so its pid must not be signalled again.
            m_pid = -1;
            throw std::runtime_error("own_redis: redis-server ended at start (port " + port + ")");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("own_redis: redis-server does not answer on port " + port);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void own_redis::stop()
{
    // Makes a repeated stop harmless: kill() with -1 would signal every process it is allowed to.
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGCONT);
    ::kill(m_pid, SIGTERM);
    // The SIGCONT comes first because a frozen server cannot act on SIGTERM. If it is still
    // running after ten seconds, SIGKILL ends it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
}

void own_redis::restart()
{
    // Waits until the old process is gone, so that it no longer holds the port when the new one
    // binds it.
    stop();
    start();
}

void own_redis::freeze()
{
    ::kill(m_pid, SIGSTOP);
}

void own_redis::thaw()
{
    ::kill(m_pid, SIGCONT);
}

}  // namespace kelvane_test
