/*
 * Sends real UDP datagrams over the loopback interface and checks what the receive callbacks of
 * the sockets are handed: sender, local address and bytes. Sockets are made by an events loop, and
 * callbacks run while a test turns that loop, so a test first sets its callbacks and sends, then
 * calls run_until with a condition on what was recorded. Where something must not arrive, run_for
 * turns the loop a little longer before the count is checked. Ports are picked by the system and
 * read back, which keeps the tests independent of what else is running.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/ip_protocol.h"
#include "core/logger.h"
#include "core/udp/socket.h"
#include "support/logged_loop_test.h"
#include "support/system_error_cases.h"

namespace core = orvix::libs::core;
namespace udp = orvix::libs::core::udp;
using namespace std::chrono_literals;

namespace {

// One delivered datagram, with its local address as text.
struct datagram
{
    udp::endpoint sender;
    std::string local_address;
    // An owned copy, since the callback is handed a view of bytes that this record does not own.
    std::string data;
};

// Adds a recording callback to the loop, the waiting helpers and the log check it inherits.
class udp_test : public kelvane_test::logged_loop_test
{
protected:

    // The callback keeps a reference to _into, so the vector must be alive whenever the loop may
    // still deliver to the socket.
    static udp::socket::callback record(std::vector<datagram>& _into)
    {
        return [&_into](const udp::endpoint& _sender, const boost::asio::ip::address_v4& _local,
                        const boost::string_view& _data) {
            _into.push_back(datagram{_sender, _local.to_string(), std::string(_data)});
        };
    }
};

TEST_F(udp_test, a_wildcard_socket_reports_the_sender_and_the_address_each_datagram_was_sent_to)
{
    // Port 0 lets the system choose a free port; the number is read from the local endpoint and
    // used by the sends below.
    auto receiver = m_loop->create_udp_socket(core::ip_protocol::v4, 0);
    const udp::endpoint bound = receiver->get_local_endpoint();
    EXPECT_EQ(bound.address().to_string(), "0.0.0.0");
    ASSERT_NE(bound.port(), 0);
    std::vector<datagram> received;
    receiver->set_receive_callback(record(received));

    auto sender = m_loop->create_udp_socket("127.0.0.1", 0);
    const udp::endpoint from = sender->get_local_endpoint();
    // 127.0.0.0/8 is all this host's: two of its addresses.
    sender->send_to("127.0.0.1", bound.port(), "to one");
    sender->send_to(sender->make_endpoint("127.0.0.2", bound.port()), "to two");
    // An empty datagram is valid in UDP and must be delivered like the others, not taken for an
    // end or an error.
    sender->send_to("127.0.0.1", bound.port(), "");
    // The largest UDP payload over IPv4: 65535 bytes, less 20 for the IP header and 8 for the UDP
    // header, is 65507. A smaller receive buffer would cut it short.
    const std::string largest(65507, 'x');
    sender->send_to("127.0.0.2", bound.port(), largest);

    // An ASSERT, because the loop below indexes received up to 3 and must not run after a timeout.
    ASSERT_TRUE(run_until([&received]() { return received.size() == 4; }));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"127.0.0.1", "to one"}, {"127.0.0.2", "to two"}, {"127.0.0.1", ""}, {"127.0.0.2", largest}};
    // Compared by index, so the order of arrival is checked too, across both destination
    // addresses.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(received[i].sender, from) << i;
        EXPECT_EQ(received[i].local_address, expected[i].first) << i;
        // Not EXPECT_EQ, which would print all 65507 characters on a mismatch; the size is enough.
        EXPECT_TRUE(received[i].data == expected[i].second) << i << ": " << received[i].data.size() << " bytes";
    }

    // The reported sender is where a reply goes.
    std::vector<datagram> replies;
    sender->set_receive_callback(record(replies));
    receiver->send_to(received[0].sender, "reply");
    ASSERT_TRUE(run_until([&replies]() { return replies.size() == 1; }));
    EXPECT_EQ(replies[0].data, "reply");
    EXPECT_EQ(replies[0].local_address, "127.0.0.1");
    expect_nothing_logged();
}

TEST_F(udp_test, a_socket_bound_to_an_address_receives_there_only)
{
    auto receiver = m_loop->create_udp_socket("127.0.0.2", 0);
    const udp::endpoint bound = receiver->get_local_endpoint();
    EXPECT_EQ(bound.address().to_string(), "127.0.0.2");
    std::vector<datagram> received;
    receiver->set_receive_callback(record(received));

    auto sender = m_loop->create_udp_socket(core::ip_protocol::v4, 0);
    // Sent first on purpose: were it delivered, it would stand ahead of "here" and spoil both the
    // count and received[0].
    sender->send_to("127.0.0.1", bound.port(), "elsewhere");
    sender->send_to("127.0.0.2", bound.port(), "here");
    ASSERT_TRUE(run_until([&received]() { return !received.empty(); }));
    // run_until stops at the first datagram, so the loop runs on to give an unwanted second one
    // time to show up.
    run_for(50ms);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, "here");
    EXPECT_EQ(received[0].local_address, "127.0.0.2");
    // Only the port is compared: the sender is bound to the wildcard address, so its own endpoint
    // does not name the source address the system picks.
    EXPECT_EQ(received[0].sender.port(), sender->get_local_endpoint().port());
}

TEST_F(udp_test, callbacks_may_be_replaced_from_inside_and_may_destroy_their_socket)
{
    auto receiver = m_loop->create_udp_socket("127.0.0.1", 0);
    const int port = receiver->get_local_endpoint().port();
    auto sender = m_loop->create_udp_socket("127.0.0.1", 0);
    std::vector<std::string> received;
    // Makes callbacks that hold their own copy of a prefix, so each recorded text tells which
    // callback handled it.
    auto label = [&received](const std::string& _label) {
        return [&received, _label](const udp::endpoint&, const boost::asio::ip::address_v4&,
                                   const boost::string_view& _data) { received.push_back(_label + std::string(_data)); };
    };

    receiver->set_receive_callback(label("first:"));
    // Replaces the callback before the loop has run, so "1" must be recorded as "second:1" and not
    // at all by the first.
    receiver->set_receive_callback(label("second:"));
    sender->send_to("127.0.0.1", port, "1");
    ASSERT_TRUE(run_until([&received]() { return received.size() == 1; }));

    udp::socket* raw = receiver.get();
    // Handles "2" and hands over to the next callback, which handles "3" and destroys the socket;
    // "4" then has nobody to go to.
    receiver->set_receive_callback([raw, &received, &receiver, label](const udp::endpoint&,
                                                                      const boost::asio::ip::address_v4&,
                                                                      const boost::string_view& _data) {
        raw->set_receive_callback([&received, &receiver](const udp::endpoint&, const boost::asio::ip::address_v4&,
                                                         const boost::string_view& _data) {
            received.push_back("fourth:" + std::string(_data));
            // Comes last because the socket that holds this callback is gone afterwards.
            receiver.reset();
        });
        // Reads a capture of the callback that was just replaced, so the socket must keep a
        // running callback alive until it returns.
        received.push_back("third:" + std::string(_data));
    });
    sender->send_to("127.0.0.1", port, "2");
    sender->send_to("127.0.0.1", port, "3");
    sender->send_to("127.0.0.1", port, "4");
    ASSERT_TRUE(run_until([&receiver]() { return receiver == nullptr; }));
    // Time for "4" to cause a call, which would add a fourth entry or touch the destroyed socket.
    run_for(50ms);
    EXPECT_EQ(received, std::vector<std::string>({"second:1", "third:2", "fourth:3"}));
    expect_nothing_logged();
}

TEST_F(udp_test, a_callback_that_throws_reaches_the_loop_and_receiving_goes_on)
{
    auto receiver = m_loop->create_udp_socket("127.0.0.1", 0);
    const int port = receiver->get_local_endpoint().port();
    std::vector<datagram> received;
    receiver->set_receive_callback([&received](const udp::endpoint& _sender, const boost::asio::ip::address_v4& _local,
                                               const boost::string_view& _data) {
        // Recorded before the throw, so received has one element when the exception leaves the
        // loop.
        received.push_back(datagram{_sender, _local.to_string(), std::string(_data)});
        if (_data == "bad") {
            throw std::runtime_error("cannot handle it");
        }
    });
    auto sender = m_loop->create_udp_socket("127.0.0.1", 0);
    sender->send_to("127.0.0.1", port, "bad");
    sender->send_to("127.0.0.1", port, "good");
    // The exception passes through run_until while the count is still 1. The second run must then
    // find "good"; if the throw had ended receiving, it would time out.
    EXPECT_THROW(run_until([&received]() { return received.size() == 2; }), std::runtime_error);
    ASSERT_TRUE(run_until([&received]() { return received.size() == 2; }));
    EXPECT_EQ(received[1].data, "good");
}

TEST_F(udp_test, bad_addresses_ports_and_failed_binds_throw_before_anything_is_sent)
{
    auto receiver = m_loop->create_udp_socket("127.0.0.1", 0);
    const int port = receiver->get_local_endpoint().port();
    std::vector<datagram> received;
    receiver->set_receive_callback(record(received));
    auto sender = m_loop->create_udp_socket("127.0.0.1", 0);

    const auto invalid = boost::system::errc::invalid_argument;
    const std::vector<kelvane_test::system_error_case> cases = {
        {"send to a name", [&]() { sender->send_to("localhost", port, "by name"); }, invalid},
        {"send to a bad text", [&]() { sender->send_to("127.0.0.256", port, "bad text"); }, invalid},
        {"send to port 65536", [&]() { sender->send_to("127.0.0.1", 65536, "bad port"); }, invalid},
        {"endpoint of a name", [&]() { sender->make_endpoint("localhost", port); }, invalid},
        {"bind to a held port", [&]() { m_loop->create_udp_socket("127.0.0.1", port); },
         boost::system::errc::address_in_use},
        {"bind to a name", [&]() { m_loop->create_udp_socket("localhost", 0); }, invalid},
        {"bind to port -1", [&]() { m_loop->create_udp_socket(core::ip_protocol::v4, -1); }, invalid},
    };
    kelvane_test::expect_system_errors(cases);

    // Had one of the failed sends gone out to the receiver, it would be recorded along with this
    // one, and the count would not be 1.
    sender->send_to("127.0.0.1", port, "valid");
    ASSERT_TRUE(run_until([&received]() { return !received.empty(); }));
    run_for(50ms);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, "valid");
}

TEST_F(udp_test, a_socket_delivers_on_the_loop_that_made_it_only)
{
    auto other_loop = m_core->create_events_loop("other loop");
    auto receiver = other_loop->create_udp_socket("127.0.0.1", 0);
    std::vector<datagram> received;
    receiver->set_receive_callback(record(received));
    auto sender = m_loop->create_udp_socket("127.0.0.1", 0);
    sender->send_to(receiver->get_local_endpoint(), "for the other loop");

    // This turns m_loop only. The datagram waits at the receiver until the other loop's io_context
    // is run below.
    run_for(100ms);
    EXPECT_TRUE(received.empty());
    ASSERT_TRUE(kelvane_test::run_until(other_loop->get_io_context(), [&received]() { return !received.empty(); }));
    EXPECT_EQ(received[0].data, "for the other loop");
}

TEST_F(udp_test, an_ipv6_socket_reports_its_senders_as_the_system_gives_them)
{
    auto receiver = m_loop->create_udp_socket(core::ip_protocol::v6, 0);
    EXPECT_EQ(receiver->get_local_endpoint().address().to_string(), "::");
    std::vector<datagram> received;
    receiver->set_receive_callback(record(received));
    auto sender = m_loop->create_udp_socket("::1", 0);
    // Both sockets record into one vector, so the counts 1 to 4 run over the messages of both
    // directions.
    sender->set_receive_callback(record(received));

    sender->send_to("::1", receiver->get_local_endpoint().port(), "over IPv6");
    ASSERT_TRUE(run_until([&received]() { return received.size() == 1; }));
    EXPECT_EQ(received[0].sender, sender->get_local_endpoint());
    // The callback's local address is an address_v4, which cannot hold ::1, so IPv6 traffic shows
    // the unspecified address.
    EXPECT_EQ(received[0].local_address, "0.0.0.0");
    EXPECT_EQ(received[0].data, "over IPv6");

    receiver->send_to(received[0].sender, "back");
    ASSERT_TRUE(run_until([&received]() { return received.size() == 2; }));
    EXPECT_EQ(received[1].data, "back");

    // IPv4 traffic of a dual-stack socket (the system's default): the sender
    // as an IPv4-mapped address, which a reply reaches, and the local address.
    std::ifstream v6_only("/proc/sys/net/ipv6/bindv6only");
    int only = 1;
    // Goes on only if the file can be read and holds 0. Otherwise the socket may refuse IPv4, and
    // the test ends here with the IPv6 checks done.
    if (!(v6_only >> only) || only != 0) {
        return;
    }
    auto v4_sender = m_loop->create_udp_socket("127.0.0.1", 0);
    v4_sender->set_receive_callback(record(received));
    v4_sender->send_to("127.0.0.2", receiver->get_local_endpoint().port(), "over IPv4");
    ASSERT_TRUE(run_until([&received]() { return received.size() == 3; }));
    EXPECT_EQ(received[2].sender.address().to_string(), "::ffff:127.0.0.1");
    EXPECT_EQ(received[2].sender.port(), v4_sender->get_local_endpoint().port());
    EXPECT_EQ(received[2].local_address, "127.0.0.2");
    receiver->send_to(received[2].sender, "back over IPv4");
    ASSERT_TRUE(run_until([&received]() { return received.size() == 4; }));
    EXPECT_EQ(received[3].data, "back over IPv4");
}

}  // namespace
