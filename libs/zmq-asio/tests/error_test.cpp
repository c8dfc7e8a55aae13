/*
 * Checks that codes made from libzmq's numbers carry libzmq's own texts, equal Boost's generic
 * conditions where the system shares the number, and keep their value and text when thrown as an
 * exception.
 */
#include "zmq_asio/error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>
#include <zmq.h>

namespace {

using orvix::zmq_asio::make_error_code;

TEST(zmq_asio_error, carries_libzmq_texts_and_matches_generic_conditions)
{
    const auto again = make_error_code(EAGAIN);
    EXPECT_STREQ(again.category().name(), "zmq");
    EXPECT_EQ(again.message(), zmq_strerror(EAGAIN));
    EXPECT_EQ(again, boost::system::errc::resource_unavailable_try_again);

    // libzmq's own numbers have its own texts and no generic equivalent.
    const auto fsm = make_error_code(EFSM);
    EXPECT_EQ(fsm.message(), zmq_strerror(EFSM));
    // Compares the category, because a number without a generic equivalent still yields a default
    // condition, only not a generic one.
    EXPECT_NE(fsm.default_error_condition().category(), boost::system::generic_category());

    try {
        orvix::zmq_asio::throw_error(make_error_code(EINVAL), "connect to nowhere");
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(EINVAL));
        EXPECT_EQ(std::string(e.what()), std::string("connect to nowhere: ") + zmq_strerror(EINVAL));
    }
}

}  // namespace
