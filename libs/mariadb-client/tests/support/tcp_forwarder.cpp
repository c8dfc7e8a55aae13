/*
 * Relays bytes between clients and a server on one background thread. start() opens the listening
 * socket and hands it to that thread, whose run() loop polls the listener and both ends of each
 * connection, accepts clients, copies data across and closes pairs that end. stop() clears
 * m_running and joins the thread, which closes its sockets on the way out. m_port survives, so a
 * later start() listens where clients expect it.
 */
#include "support/tcp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mariadb_client_test {

namespace {

sockaddr_in loopback(int _port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

[[noreturn]] void fail(const std::string& _what)
{
    throw std::runtime_error("tcp_forwarder: " + _what + ": " + std::strerror(errno));
}

// send() may take only part of the data, so the loop advances by what was taken: of 65536 bytes,
// after 40000 the next call offers 25536. MSG_NOSIGNAL turns a vanished peer into a false return
// instead of a SIGPIPE.
bool write_all(int _fd, const char* _data, ssize_t _size)
{
    while (_size > 0) {
        const ssize_t written = ::send(_fd, _data, static_cast<std::size_t>(_size), MSG_NOSIGNAL);
        if (written <= 0) {
            return false;
        }
        _data += written;
        _size -= written;
    }
    return true;
}

}  // namespace

tcp_forwarder::tcp_forwarder(int _target_port)
    : m_target_port(_target_port)
{
    start();
}

tcp_forwarder::~tcp_forwarder()
{
    stop();
}

void tcp_forwarder::start()
{
    if (m_running) {
        return;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) {
        fail("socket");
    }
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // On the first start m_port is 0 and the kernel picks a free port, which getsockname() reads
    // back; later starts bind that same number.
    sockaddr_in address = loopback(m_port);
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 16) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        fail("listen on port " + std::to_string(m_port));
    }
    m_port = ntohs(address.sin_port);
    // Set before the thread exists, or run() could find it false and leave at once.
    m_running = true;
    m_thread = std::thread([this, listener] { run(listener); });
}

void tcp_forwarder::stop()
{
    m_running = false;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void tcp_forwarder::run(int _listener)
{
    // Pairs of (client side, server side).
    std::vector<std::pair<int, int>> pairs;
    std::vector<char> buffer(64 * 1024);
    while (m_running) {
        std::vector<pollfd> waits{{_listener, POLLIN, 0}};
        for (const auto& pair : pairs) {
            waits.push_back({pair.first, POLLIN, 0});
            waits.push_back({pair.second, POLLIN, 0});
        }
        // The 50 ms limit lets an idle loop notice that stop() cleared m_running.
        if (::poll(waits.data(), waits.size(), 50) <= 0) {
            continue;
        }
        if (waits[0].revents & POLLIN) {
            const int client = ::accept(_listener, nullptr, nullptr);
            if (client >= 0) {
                const int server = ::socket(AF_INET, SOCK_STREAM, 0);
                const sockaddr_in target = loopback(m_target_port);
                if (server >= 0
                    && ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0) {
                    pairs.emplace_back(client, server);
                } else {
                    if (server >= 0) {
                        ::close(server);
                    }
                    ::close(client);
                }
            }
        }
        std::vector<std::pair<int, int>> kept;
        // Slot 0 is the listener; pair i has slots 1 + 2i and 2 + 2i. With two pairs polled there
        // are 5 slots, so a third pair accepted in this round (slots 5 and 6) ends the loop and is
        // carried over below.
        for (std::size_t i = 0; i < pairs.size() && 1 + 2 * i + 1 < waits.size(); ++i) {
            bool open = true;
            for (int side = 0; side < 2 && open; ++side) {
                const pollfd& wait = waits[1 + 2 * i + side];
                if (wait.revents == 0) {
                    continue;
                }
                const int to = side == 0 ? pairs[i].second : pairs[i].first;
                // Hang-ups and errors set revents too; with no data left, recv() gives 0 or less
                // and both ends get closed.
                const ssize_t got = ::recv(wait.fd, buffer.data(), buffer.size(), 0);
                open = got > 0 && write_all(to, buffer.data(), got);
            }
            if (open) {
                kept.push_back(pairs[i]);
            } else {
                ::close(pairs[i].first);
                ::close(pairs[i].second);
            }
        }
        // Pairs accepted in this round were not polled yet.
        for (std::size_t i = (waits.size() - 1) / 2; i < pairs.size(); ++i) {
            kept.push_back(pairs[i]);
        }
        pairs = std::move(kept);
    }
    for (const auto& pair : pairs) {
        ::close(pair.first);
        ::close(pair.second);
    }
    ::close(_listener);
}

}  // namespace mariadb_client_test
