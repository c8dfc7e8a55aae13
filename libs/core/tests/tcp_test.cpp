/*
 * Drives the tcp manager, acceptor and socket of an events loop over real connections on the
 * loopback interface. Listening and connecting either succeed at once or throw, while accepted
 * sockets, received bytes, a peer's close and new room for sending are reported through callbacks
 * as the loop runs. A test therefore installs its callbacks, acts on one end, and lets run_until
 * or run_for turn the loop until the other end has seen the effect. The fixture supplies a
 * connected pair and a non-blocking sender whose counters show how often it fell short. Several
 * tests finish by checking that nothing was logged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/ip_protocol.h"
#include "core/logger.h"
#include "core/tcp/acceptor.h"
#include "core/tcp/manager.h"
#include "core/tcp/socket.h"
#include "support/logged_loop_test.h"
#include "support/system_error_cases.h"

namespace core = orvix::libs::core;
namespace tcp = orvix::libs::core::tcp;
using namespace std::chrono_literals;

namespace {

using texts = std::vector<std::string>;

// Some bytes that are not all alike, so that a lost or reordered chunk shows.
std::string pattern(std::size_t _size)
{
    std::string bytes(_size, '\0');
    for (std::size_t i = 0; i < _size; ++i) {
        // The factor 7 alone would repeat every 256 bytes; the quotient adds one more step every
        // 251 bytes, so byte 0 is 0 while byte 256 is 1792 + 1, cut to 1. A lost 64 KiB chunk
        // shows too: it moves the quotient by 261 or 262, which is 5 or 6 modulo 256, so each byte
        // behind the gap differs from the expected one.
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    }
    return bytes;
}

// GoogleTest builds a new fixture object for each test, so the loop, the manager and the send
// counters are not shared between tests.
class tcp_test : public kelvane_test::logged_loop_test
{
protected:
    tcp::manager& manager() { return m_loop->get_tcp(); }


    // Listens on the loopback address, connects to it and accepts: the client
    // and the server's end of one connection.
    void connect_pair(tcp::socket::ptr& _client, tcp::socket::ptr& _server)
    {
        // Port 0 lets the system pick a free port, which is then read back from the acceptor. The
        // acceptor is local: it stops listening when this helper returns, and the accepted
        // connection lives on without it.
        auto acceptor = manager().listen("127.0.0.1", 0);
        acceptor->set_callback([&_server](tcp::socket::ptr _socket) { _server = std::move(_socket); });
        // The connection is made before the loop has run. It waits in the system's listen queue,
        // and the accept callback delivers the server's end only once run_until turns the loop.
        _client = manager().connect("127.0.0.1", acceptor->get_local_endpoint().port());
        ASSERT_TRUE(run_until([&_server]() { return _server != nullptr; }));
    }

    // Writes the bytes without blocking: as much as the socket takes, the
    // rest whenever it can take more.
    void send_all(tcp::socket& _socket, const std::string& _bytes)
    {
        m_sent = 0;
        m_can_send_calls = 0;
        m_short_sends = 0;
        // The callback keeps references to the socket and the bytes, not copies, and stays
        // installed after the last byte has gone. Both must therefore outlive any further call of
        // it; do not pass a temporary string.
        _socket.set_can_send_callback([this, &_socket, &_bytes]() {
            ++m_can_send_calls;
            pump(_socket, _bytes);
        });
        // The first attempt is made directly, because the can-send callback comes only after a
        // request, and pump makes that request only when a send falls short.
        pump(_socket, _bytes);
    }

    void pump(tcp::socket& _socket, const std::string& _bytes)
    {
        // The body runs at most once per call: either the socket takes the whole rest and the
        // condition ends the loop, or the remainder is left to the callback. With 100 bytes of
        // which the socket takes 60, m_sent becomes 60, one short send is counted, and the next
        // call offers the 40 bytes from offset 60. A send that takes 0 bytes is handled the same
        // way.
        while (m_sent < _bytes.size()) {
            const std::size_t taken = _socket.send_some(tcp::message(_bytes.data() + m_sent, _bytes.size() - m_sent));
            m_sent += taken;
            if (m_sent < _bytes.size()) {
                ++m_short_sends;
                // Each request brings one call, so it has to be repeated after every short send;
                // without it the transfer would stop here for good.
                _socket.notify_that_send_is_possible();
                return;
            }
        }
    }

    std::size_t m_sent = 0;
    int m_can_send_calls = 0;
    int m_short_sends = 0;
};

TEST_F(tcp_test, connect_accept_and_exchange_both_ways)
{
    auto acceptor = manager().listen("127.0.0.1", 0);
    const tcp::socket::endpoint listening = acceptor->get_local_endpoint();
    EXPECT_EQ(listening.address().to_string(), "127.0.0.1");
    EXPECT_NE(listening.port(), 0);

    std::vector<tcp::socket::ptr> accepted;
    acceptor->set_callback([&accepted](tcp::socket::ptr _socket) { accepted.push_back(std::move(_socket)); });
    auto first = manager().connect("127.0.0.1", listening.port());
    auto second = manager().connect("127.0.0.1", listening.port());
    // Both connections were queued before the loop ran. The exchange below pairs `first` with
    // accepted[0], so it relies on connections being handed out in the order in which they were
    // made.
    ASSERT_TRUE(run_until([&accepted]() { return accepted.size() == 2; }));
    EXPECT_EQ(first->get_remote_endpoint(), listening);
    EXPECT_EQ(accepted[0]->get_remote_endpoint().address().to_string(), "127.0.0.1");

    std::string at_server;
    std::string at_client;
    tcp::socket& server = *accepted[0];
    // TCP keeps no message borders, so \"hello\" could arrive in pieces. The bytes are collected
    // and the answer goes out only when the whole word is there. The reference to the socket stays
    // valid because `accepted` holds it until the test ends.
    server.set_receive_callback([&server, &at_server](boost::string_view _bytes) {
        at_server.append(_bytes.data(), _bytes.size());
        if (at_server == "hello") {
            EXPECT_EQ(server.send_some("welcome"), 7u);
        }
    });
    first->set_receive_callback([&at_client](boost::string_view _bytes) { at_client.append(_bytes.data(), _bytes.size()); });
    EXPECT_EQ(first->send_some("hello"), 5u);
    ASSERT_TRUE(run_until([&at_client]() { return at_client == "welcome"; }));
    EXPECT_EQ(at_server, "hello");
    // For an empty message a result of 0 means that there was nothing to take, not that the socket
    // was full.
    EXPECT_EQ(first->send_some(""), 0u);
    expect_nothing_logged();
}

TEST_F(tcp_test, megabytes_go_through_without_blocking_in_reads_of_at_most_64_kib)
{
    tcp::socket::ptr client;
    tcp::socket::ptr server;
    connect_pair(client, server);

    // The extra 17 bytes keep the total from being a multiple of 64 KiB, so the transfer cannot
    // consist of full-sized reads alone.
    const std::string bytes = pattern(16 * 1024 * 1024 + 17);
    std::string received;
    std::size_t largest_read = 0;
    server->set_receive_callback([&received, &largest_read](boost::string_view _bytes) {
        largest_read = std::max(largest_read, _bytes.size());
        received.append(_bytes.data(), _bytes.size());
    });
    // The loop is not running during this call, so nobody empties the receiving side and the first
    // send has to fall short. The rest goes out from the can-send callback inside run_until.
    send_all(*client, bytes);
    // More than the socket buffers hold: the sender had to wait for room.
    EXPECT_GT(m_short_sends, 0);
    ASSERT_TRUE(run_until([&received, &bytes]() { return received.size() == bytes.size(); }));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 16 MiB each.
    EXPECT_TRUE(received == bytes);
    EXPECT_EQ(m_sent, bytes.size());
    EXPECT_LE(largest_read, 65536u);
    EXPECT_GT(m_can_send_calls, 0);
    expect_nothing_logged();
}

TEST_F(tcp_test, a_full_socket_takes_nothing_and_tells_once_when_it_takes_data_again)
{
    tcp::socket::ptr client;
    tcp::socket::ptr server;
    connect_pair(client, server);

    // Nobody reads yet: write until the socket takes nothing more.
    const std::string chunk = pattern(1024 * 1024);
    std::size_t written = 0;
    std::size_t taken = 1;
    // Starting `taken` at 1 lets the loop begin. A partly taken chunk only adds to the total; the
    // loop ends when a send takes 0 bytes. The limit of 256 MiB keeps a socket that never fills
    // from looping forever, and the assertion below then fails because the last `taken` is not 0.
    while (taken != 0 && written < 256u * 1024 * 1024) {
        taken = client->send_some(chunk);
        written += taken;
    }
    ASSERT_EQ(taken, 0u);

    int can_send_calls = 0;
    client->set_can_send_callback([&can_send_calls]() { ++can_send_calls; });
    client->notify_that_send_is_possible();
    // A wait is pending: no second one.
    client->notify_that_send_is_possible();

    std::size_t received = 0;
    server->set_receive_callback([&received](boost::string_view _bytes) { received += _bytes.size(); });
    // Both conditions are needed, as the call may come while the receiver is still draining: room
    // for some data appears long before the last byte has arrived.
    ASSERT_TRUE(run_until([&]() { return received == written && can_send_calls > 0; }));
    // Goes on after the condition is met, so that a second call caused by the doubled request
    // would have time to show up.
    run_for(50ms);
    EXPECT_EQ(can_send_calls, 1);

    // Asked again, it tells again.
    client->notify_that_send_is_possible();
    ASSERT_TRUE(run_until([&can_send_calls]() { return can_send_calls == 2; }));
}

TEST_F(tcp_test, peer_close_calls_the_close_callback_once_and_receiving_stops)
{
    tcp::socket::ptr client;
    tcp::socket::ptr server;
    connect_pair(client, server);

    texts received;
    int closes = 0;
    server->set_close_callback([&closes]() { ++closes; });
    server->set_receive_callback([&received](boost::string_view _bytes) { received.emplace_back(_bytes); });
    // The bytes are sent before the client is destroyed, so the server must deliver \"bye\" first
    // and report the close after it.
    client->send_some("bye");
    client.reset();
    ASSERT_TRUE(run_until([&closes]() { return closes == 1; }));
    run_for(50ms);
    EXPECT_EQ(received, texts({"bye"}));
    EXPECT_EQ(closes, 1);

    // Sending to the closed peer fails once the system knows of it.
    bool failed = false;
    // The first send after the close may still succeed, since the local system accepts the bytes
    // and learns only from the peer's answer that nobody is there. Running the loop for 10 ms
    // between attempts gives that answer time to arrive; 100 attempts bound the wait to about one
    // second.
    for (int i = 0; i < 100 && !failed; ++i) {
        try {
            server->send_some("anyone?");
            run_for(10ms);
        } catch (const boost::system::system_error&) {
            failed = true;
        }
    }
    EXPECT_TRUE(failed);
    expect_nothing_logged();
}

TEST_F(tcp_test, a_reset_connection_is_logged_and_ends_receiving_without_the_close_callback)
{
    auto acceptor = manager().listen("127.0.0.1", 0);
    tcp::socket::ptr server;
    acceptor->set_callback([&server](tcp::socket::ptr _socket) { server = std::move(_socket); });
    // The client is a plain Asio socket so that its linger option can be set. Its connect and
    // close are synchronous, so this second io_context never has to run.
    boost::asio::io_context client_io_context;
    boost::asio::ip::tcp::socket client(client_io_context);
    client.connect(acceptor->get_local_endpoint());
    ASSERT_TRUE(run_until([&server]() { return server != nullptr; }));

    int closes = 0;
    int receives = 0;
    server->set_close_callback([&closes]() { ++closes; });
    server->set_receive_callback([&receives](boost::string_view) { ++receives; });
    // A zero linger makes the close a reset.
    client.set_option(boost::asio::socket_base::linger(true, 0));
    client.close();

    // The loop runs on its own thread while this one waits for the record.
    auto work = m_loop->create_work();
    std::thread loop_thread([this]() { m_loop->run(); });
    const std::string record = m_collector.receive_text();
    m_loop->stop();
    // Joined before the counters are read: the callbacks would change them on the loop's thread,
    // and the join makes the reads below free of a race.
    loop_thread.join();

    // The prefix ends just before the source line number, so the check does not depend on where in
    // that file the record is written. The suffix is the system's text for the error.
    const std::string prefix = "&kelvane:core /libs/core/src/impl/tcp/socket_impl.cpp:";
    const std::string suffix = ": Connection reset by peer";
    EXPECT_EQ(record.compare(0, prefix.size(), prefix), 0) << record;
    // The size is tested first because the subtraction is unsigned: for a record shorter than the
    // suffix it would wrap around to a huge position.
    EXPECT_TRUE(record.size() > suffix.size() &&
                record.compare(record.size() - suffix.size(), suffix.size(), suffix) == 0)
        << record;
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(receives, 0);
}

TEST_F(tcp_test, callbacks_may_destroy_their_socket_or_replace_themselves)
{
    tcp::socket::ptr client;
    tcp::socket::ptr server;
    connect_pair(client, server);

    // A callback that replaces itself: the new one gets what follows.
    texts received;
    tcp::socket* raw_server = server.get();
    server->set_receive_callback([raw_server, &received, &server](boost::string_view _bytes) {
        received.push_back("first:" + std::string(_bytes));
        // This replaces the callback while it is running. The inner lambda has copied what it
        // needs before the call, and the outer one touches none of its captures afterwards; keep
        // it that way when adding code here.
        raw_server->set_receive_callback([&received, &server](boost::string_view _bytes) {
            received.push_back("second:" + std::string(_bytes));
            // ... and this one destroys its socket.
            server.reset();
        });
    });
    // Each byte is sent only after the previous one has been seen. Sent together, \"1\" and \"2\"
    // could arrive in a single read and go to the first callback as \"12\".
    client->send_some("1");
    ASSERT_TRUE(run_until([&received]() { return received.size() == 1; }));
    client->send_some("2");
    ASSERT_TRUE(run_until([&server]() { return server == nullptr; }));
    client->send_some("3");
    run_for(50ms);
    EXPECT_EQ(received, texts({"first:1", "second:2"}));
    expect_nothing_logged();
}

TEST_F(tcp_test, a_receive_callback_that_throws_reaches_the_loop_and_receiving_goes_on)
{
    tcp::socket::ptr client;
    tcp::socket::ptr server;
    connect_pair(client, server);

    std::string received;
    server->set_receive_callback([&received](boost::string_view _bytes) {
        received.append(_bytes.data(), _bytes.size());
        if (received == "bad") {
            throw std::runtime_error("cannot handle it");
        }
    });
    client->send_some("bad");
    // The condition cannot become true, as only three bytes were sent. What ends the run is the
    // exception, which passes from the callback through the loop to the caller.
    EXPECT_THROW(run_until([&received]() { return received.size() > 3; }), std::runtime_error);
    // The same callback is still installed. It throws only when the collected text is exactly
    // \"bad\", so the added bytes do not make it throw again.
    client->send_some("good");
    ASSERT_TRUE(run_until([&received]() { return received == "badgood"; }));
}

TEST_F(tcp_test, an_acceptor_goes_on_after_a_throwing_callback_and_stops_when_its_callback_destroys_it)
{
    auto acceptor = manager().listen(core::ip_protocol::v4, 0);
    const int port = acceptor->get_local_endpoint().port();
    std::vector<tcp::socket::ptr> accepted;
    acceptor->set_callback([&accepted](tcp::socket::ptr _socket) {
        // The socket is stored before the throw; otherwise the unwinding would drop it and the
        // count would stay at 0.
        accepted.push_back(std::move(_socket));
        throw std::runtime_error("cannot handle it");
    });
    auto first = manager().connect("127.0.0.1", port);
    EXPECT_THROW(run_until([&accepted]() { return accepted.size() == 1; }), std::runtime_error);

    acceptor->set_callback([&accepted, &acceptor](tcp::socket::ptr _socket) {
        accepted.push_back(std::move(_socket));
        acceptor.reset();
    });
    auto second = manager().connect("127.0.0.1", port);
    ASSERT_TRUE(run_until([&acceptor]() { return acceptor == nullptr; }));
    EXPECT_EQ(accepted.size(), 2u);
    // Nobody listens any more.
    EXPECT_THROW(manager().connect("127.0.0.1", port), boost::system::system_error);
    run_for(50ms);
    EXPECT_EQ(accepted.size(), 2u);
    expect_nothing_logged();
}

TEST_F(tcp_test, listens_on_the_wildcard_address_of_a_protocol_or_on_one_address)
{
    auto v6 = manager().listen(core::ip_protocol::v6, 0);
    EXPECT_EQ(v6->get_local_endpoint().address().to_string(), "::");
    auto v4 = manager().listen(core::ip_protocol::v4, 0);
    EXPECT_EQ(v4->get_local_endpoint().address().to_string(), "0.0.0.0");
    auto loopback = manager().listen("127.0.0.1", 0);

    int accepted = 0;
    // The callback only counts and does not keep the socket, which is enough here because no data
    // is exchanged.
    auto count = [&accepted](tcp::socket::ptr) { ++accepted; };
    v6->set_callback(count);
    v4->set_callback(count);
    loopback->set_callback(count);

    auto to_v6 = manager().connect("::1", v6->get_local_endpoint().port());
    auto to_v4 = manager().connect("127.0.0.2", v4->get_local_endpoint().port());
    auto to_loopback = manager().connect("127.0.0.1", loopback->get_local_endpoint().port());
    ASSERT_TRUE(run_until([&accepted]() { return accepted == 3; }));
    EXPECT_EQ(to_v6->get_remote_endpoint().address().to_string(), "::1");

    // Another address of the host reaches only the wildcard listeners.
    EXPECT_THROW(manager().connect("127.0.0.2", loopback->get_local_endpoint().port()), boost::system::system_error);
}

TEST_F(tcp_test, bad_addresses_ports_and_failed_connects_or_listens_throw_system_errors)
{
    auto held = manager().listen("127.0.0.1", 0);
    const int held_port = held->get_local_endpoint().port();
    int closed_port = 0;
    {
        // The inner scope destroys the acceptor again, which leaves a port number that was free a
        // moment ago and on which nobody listens. `held`, in contrast, must live until the cases
        // have run.
        auto gone = manager().listen("127.0.0.1", 0);
        closed_port = gone->get_local_endpoint().port();
    }

    const auto invalid = boost::system::errc::invalid_argument;
    // Out-of-range ports must be refused before they are narrowed to 16 bits: 65536 would turn
    // into 0, 70000 into 4464 and -1 into 65535, each a usable port number. Addresses have to be
    // numeric, so even \"localhost\" counts as an invalid argument.
    const std::vector<kelvane_test::system_error_case> cases = {
        {"connect to a name", [&]() { manager().connect("localhost", held_port); }, invalid},
        {"connect to an empty address", [&]() { manager().connect("", held_port); }, invalid},
        {"connect to a closed port", [&]() { manager().connect("127.0.0.1", closed_port); },
         boost::system::errc::connection_refused},
        {"connect to port 65536", [&]() { manager().connect("127.0.0.1", 65536); }, invalid},
        {"connect to port -1", [&]() { manager().connect("127.0.0.1", -1); }, invalid},
        {"listen on a held port", [&]() { manager().listen("127.0.0.1", held_port); },
         boost::system::errc::address_in_use},
        {"listen on a held port of the wildcard", [&]() { manager().listen(core::ip_protocol::v4, held_port); },
         boost::system::errc::address_in_use},
        {"listen on a name", [&]() { manager().listen("localhost", 0); }, invalid},
        {"listen on port 70000", [&]() { manager().listen(core::ip_protocol::v4, 70000); }, invalid},
    };
    kelvane_test::expect_system_errors(cases);
}

TEST_F(tcp_test, each_loop_has_its_own_manager_for_its_whole_life)
{
    tcp::manager& manager = m_loop->get_tcp();
    EXPECT_EQ(&m_loop->get_tcp(), &manager);
    // The second loop comes from the same core, so the differing addresses show that the manager
    // belongs to the loop and not to the core.
    auto other_loop = m_core->create_events_loop("other loop");
    EXPECT_NE(&other_loop->get_tcp(), &manager);
}

}  // namespace
