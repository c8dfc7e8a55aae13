/*
 * Drives core::logger against a real socket and checks the exact text that arrives at the other
 * end. A test writes records, then takes them from a collector in the order they were sent and
 * compares them with a prefix such as "&kelvane:main ", a date, an indent and the text. Because
 * reading is strictly sequential, a record left unread is what the next receive returns, so the
 * receives have to match the writes. Where the time is not fixed by the test, the date is cut out
 * before comparing. Later tests cover format errors, threads, ordering, delivery at shutdown and
 * dropping under load.
 */
#include <boost/format.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <regex>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "core/logger.h"
#include "support/log_collector.h"

namespace core = orvix::libs::core;
using std::chrono::milliseconds;

namespace {

using collector = kelvane_test::log_collector;

// 42 ms after the epoch, which shows as ".042" in fixed_date below and proves that milliseconds
// are padded to three digits.
const core::timestamp fixed_time(milliseconds(42));
// Includes the trailing space, 24 characters in total; the regular expressions further down count
// on that width.
const std::string fixed_date = "1970-01-01 00:00:00.042 ";
const std::string main_prefix = "&kelvane:main ";

class logger_test : public ::testing::Test
{
protected:
    // Connecting writes a record of its own. It is read here, so a test body's first receive
    // returns the first record that the test wrote.
    void SetUp() override
    {
        m_logger.connect(m_collector.endpoint());
        ASSERT_EQ(strip_date(m_collector.receive()), main_prefix + "Connected to socket");
    }

    static std::string strip_date(const std::string& _message) { return collector::strip_date(_message); }

    // Declared before the logger, so it is destroyed after it: the logger can still deliver its
    // last records while the collector exists.
    collector m_collector;
    core::logger m_logger{"kelvane", "main"};
};

TEST(logger, records_before_connect_reach_syslog_only)
{
    collector sink;
    core::logger logger("kelvane", "main");
    logger.info("before %1%") % 1;
    logger.connect(sink.endpoint());
    logger.info("after %1%") % 2;
    // "Starting kelvane" and "before 1" were never queued on the socket.
    EXPECT_NE(sink.receive().find("Connected to socket"), std::string::npos);
    // Being the second message is what proves the point: a queued "before 1" would have come ahead
    // of it.
    EXPECT_NE(sink.receive().find("after 2"), std::string::npos);
}

TEST_F(logger_test, socket_message_has_prefix_date_indent_and_text)
{
    // The date is set before the arguments are fed in. true is written as 1, and 1500 ms as a
    // timestamp argument takes the ISO form with T and Z, unlike the record's own date.
    m_logger.info("text %1% %2% %3% %4%").date_time(fixed_time) % "a" % 7 % true % core::timestamp(milliseconds(1500));
    EXPECT_EQ(m_collector.receive(), main_prefix + fixed_date + "text a 7 1 1970-01-01T00:00:01.500Z");
}

TEST_F(logger_test, every_level_reaches_the_socket)
{
    // Debug mode has not been switched on here, yet the record is expected on the socket like the
    // other levels.
    m_logger.debug("d");
    m_logger.info("i");
    m_logger.warning("w");
    m_logger.error("e");
    for (const char* text : {"d", "i", "w", "e"}) {
        EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + text);
    }
    m_logger.set_debug(true);
    EXPECT_TRUE(m_logger.is_debug());
    m_logger.debug("debug mode");
    m_logger.set_debug(false);
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + "debug mode");
}

// Syslog takes debug records in debug mode only; its copy on standard error
// (debug mode's LOG_PERROR) shows what it took.
TEST_F(logger_test, debug_records_reach_syslog_in_debug_mode_only)
{
    m_logger.set_debug(true);
    testing::internal::CaptureStderr();
    m_logger.debug("a debug record %1%") % 1;
    m_logger.info("an info record");
    const std::string in_debug_mode = testing::internal::GetCapturedStderr();
    // Syslog options such as LOG_PERROR belong to the whole process, so the mode is switched back
    // before other tests run.
    m_logger.set_debug(false);
    EXPECT_NE(in_debug_mode.find("a debug record 1"), std::string::npos) << in_debug_mode;
    EXPECT_NE(in_debug_mode.find("an info record"), std::string::npos) << in_debug_mode;
    // Both records went to the socket as well as to syslog; take them off the queue.
    for (int i = 0; i < 2; ++i) {
        m_collector.receive();
    }
}

TEST_F(logger_test, scopes_indent_the_records_inside_them)
{
    {
        // Entering writes the scope's name at the current indent and then raises the indent by one
        // until the returned object is destroyed. Hence "x" has no indent, "inside" and "y" have
        // one level, and "deeper" has two.
        auto outer = m_logger.enter_scope("x");
        m_logger.info("inside");
        {
            auto inner = m_logger.enter_scope(boost::string_view("y"));
            m_logger.info("deeper");
        }
        m_logger.info("inside again");
    }
    m_logger.info("outside");
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + "x");
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + "    | inside");
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + "    | y");
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + "        | deeper");
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + "    | inside again");
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + "outside");
    // Both scope objects are gone, so the level must be back where it started.
    EXPECT_EQ(m_logger.get_indent(), 0);
}

TEST_F(logger_test, traced_functions_and_scopes_name_their_place)
{
    // Taken once and reused, so that the expected file and line are those the logger is given.
    const auto location = CORE_LOCATION;
    const std::string file = std::string(location.short_file());
    const std::string line = std::to_string(location.line());
    // rfind with position 0 can match at the start alone, which makes it a starts-with test.
    ASSERT_EQ(file.rfind("/libs/core/tests/logger_test.cpp", 0), 0u) << file;
    {
        // The results need names: a discarded one would end its scope at once and the next line
        // would lose its indent. With four alive together, the last line stands at level three,
        // twelve spaces and a bar.
        auto a = m_logger.enter_function(location);
        auto b = m_logger.enter_function_short(location, "step");
        auto c = m_logger.enter_scope(location);
        auto d = m_logger.enter_scope(location, "named");
    }
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + std::string(location.function()));
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + "    | " + std::string(location.short_function()) + ": step");
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + "        | " + file + ":" + line);
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + "            | " + file + ":" + line + " (named)");
}

TEST_F(logger_test, location_and_function_come_before_the_text)
{
    const auto location = CORE_LOCATION;
    const std::string place = std::string(location.short_file()) + ":" + std::to_string(location.line()) + " ";
    // The place comes before the function name, and both follow the date. short_function and
    // function differ in which form of the name they write, as the two expectations show.
    m_logger.warning("message %1%").date_time(fixed_time).location(location).short_function(location) % 5;
    m_logger.warning("message").date_time(fixed_time).function(location);
    EXPECT_EQ(m_collector.receive(),
              main_prefix + fixed_date + place + std::string(location.short_function()) + ": message 5");
    EXPECT_EQ(m_collector.receive(), main_prefix + fixed_date + std::string(location.function()) + ": message");
}

TEST_F(logger_test, component_loggers_have_their_own_prefix_and_level)
{
    auto core_logger = m_logger.component("core");
    // A component of a component takes just its own name: the prefix is "&kelvane:timers ", with
    // no trace of "core".
    auto nested = core_logger->component("timers");
    {
        // Raises the indent of core_logger alone. The logger it came from and the one made from it
        // both stay at level zero.
        auto scope = core_logger->enter_scope("busy");
        core_logger->info("in core").date_time(fixed_time);
        m_logger.info("in main").date_time(fixed_time);
        nested->info("in timers").date_time(fixed_time);
    }
    EXPECT_EQ(strip_date(m_collector.receive()), "&kelvane:core busy");
    EXPECT_EQ(m_collector.receive(), "&kelvane:core " + fixed_date + "    | in core");
    EXPECT_EQ(m_collector.receive(), main_prefix + fixed_date + "in main");
    EXPECT_EQ(m_collector.receive(), "&kelvane:timers " + fixed_date + "in timers");
}

TEST_F(logger_test, a_twin_writes_as_its_component_with_a_level_of_its_own)
{
    auto core_logger = m_logger.component("core");
    // A twin keeps the prefix of the logger it is made from but counts its indent separately, so
    // the scopes opened below on the originals do not shift its records.
    const auto main_twin = m_logger.twin();
    const auto core_twin = core_logger->twin();
    {
        auto main_scope = m_logger.enter_scope("main busy");
        auto core_scope = core_logger->enter_scope("core busy");
        main_twin->info("in twin").date_time(fixed_time);
        core_twin->info("in twin").date_time(fixed_time);
    }
    EXPECT_EQ(strip_date(m_collector.receive()), "&kelvane:main main busy");
    EXPECT_EQ(strip_date(m_collector.receive()), "&kelvane:core core busy");
    EXPECT_EQ(m_collector.receive(), main_prefix + fixed_date + "in twin");
    EXPECT_EQ(m_collector.receive(), "&kelvane:core " + fixed_date + "in twin");
}

TEST_F(logger_test, execute_logs_what_escapes)
{
    // A callable that returns normally gives true and writes nothing; the first record received
    // below already belongs to the next call.
    EXPECT_TRUE(m_logger.execute([]() {}));
    EXPECT_FALSE(m_logger.execute([]() { throw std::runtime_error("x"); }));
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + "std::exception::what(): x");

    auto core_logger = m_logger.component("core");
    const auto location = CORE_LOCATION;
    // An int is not a std::exception, so there is no what() to quote. With a location given, two
    // records come out: the place under the main prefix, then the exception under the component's
    // own.
    EXPECT_FALSE(core_logger->execute(location, []() { throw 5; }));
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + std::string(location.short_file()) + ":" +
                                                     std::to_string(location.line()) + " Caught exeption");
    EXPECT_EQ(strip_date(m_collector.receive()), "&kelvane:core Unknown exception");

    const core::exception own("went wrong", location);
    m_logger.log_exception(own);
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + core::exception_to_string(own));

    // Here a colon follows the line number before the message, unlike the place written by
    // execute.
    m_logger.log_error(boost::system::errc::make_error_code(boost::system::errc::timed_out), location);
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + std::string(location.short_file()) + ":" +
                                                     std::to_string(location.line()) + ": " +
                                                     boost::system::errc::make_error_code(boost::system::errc::timed_out).message());
}

// A record whose format text does not match its arguments is a programming
// error: it is emitted with the raw format text and a note, never thrown.
TEST_F(logger_test, mismatched_format_is_reported_in_the_record)
{
    // The whole statement sits inside the macro, so the end of the record, where the text is put
    // together and sent, is covered too.
    EXPECT_NO_THROW(m_logger.error("two %1% %2%") % "one");
    EXPECT_NO_THROW(m_logger.error("one %1%") % "a" % "b");
    EXPECT_NO_THROW(m_logger.error("bad %1") % 1);
    EXPECT_NO_THROW(m_logger.error("bad %|"));
    struct case_
    {
        // Text up to the start of the note. The format appears raw: even "%1%", which did have an
        // argument, is not filled in.
        const char* begin;
        // Ends the record and counts the arguments passed, not those the format asks for. What
        // stands between begin and note is left unchecked.
        const char* note;
    };
    for (const case_& c : {case_{"two %1% %2% [log format error: ", "arguments given: 1]"},
                           case_{"one %1% [log format error: ", "arguments given: 2]"},
                           case_{"bad %1 [log format error: ", "arguments given: 1]"},
                           case_{"bad %| [log format error: ", "arguments given: 0]"}}) {
        const std::string text = strip_date(m_collector.receive());
        EXPECT_EQ(text.rfind(main_prefix + c.begin, 0), 0u) << text;
        EXPECT_EQ(text.substr(text.size() - std::string(c.note).size()), c.note) << text;
    }
    // The logger goes on as before.
    m_logger.info("fine %1%") % 1;
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + "fine 1");
}

// Records are mostly put together without the format object; each text must
// still be what the format object writes for it.
class logger_text_test : public logger_test
{
protected:
    // Left folds feed the arguments in one by one, as (record % a) % b; with no arguments just the
    // record remains. The first statement ends the record and so sends it before the receive. The
    // expected text comes from boost::format itself, not from a literal.
    template <typename... Args>
    void expect_format_text(const char* _format, const Args&... _arguments)
    {
        (m_logger.info(_format) % ... % _arguments);
        const std::string expected = (boost::format(_format) % ... % _arguments).str();
        EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + expected) << _format;
    }
};

TEST_F(logger_text_test, records_read_as_the_format_object_writes_them)
{
    const std::string text = "a text \xC3\xA9";
    // The length cuts the literal to "view". What follows is not a terminator, so reading on to
    // the next null would show up as extra text.
    const boost::string_view view("view that ends early", 4);
    const std::string_view std_view("std view!", 8);
    const char array[] = "array";
    char writable[] = "writable";
    expect_format_text("");
    // A doubled percent sign stands for a single one, even when there are no arguments.
    expect_format_text("no placeholder, 100%% sure");
    expect_format_text("%1%", text);
    expect_format_text("a %1% b %2% c %3% d %4% e %5%", text, view, std_view, array, static_cast<char*>(writable));
    expect_format_text("%2% before %1%, %1% again", 1, 2);
    // Splits into %1%, %% and %2%, giving "-5%0".
    expect_format_text("%1%%%%2%", -5, 0u);
    // The extremes of the widest integers, plus an std::uint8_t, which a stream writes as the
    // character 'A' and not as 65.
    expect_format_text("%1% %2% %3% %4% %5%", std::numeric_limits<long long>::min(),
                       std::numeric_limits<unsigned long long>::max(), static_cast<short>(-7), std::size_t(42),
                       static_cast<std::uint8_t>(65));
    expect_format_text("%1% %2% %3% %4%", 'c', true, 1.5, 1e20);
    expect_format_text("ts: %1%", core::timestamp(milliseconds(1714566896789)));
    // Needs a two-digit placeholder: %10% must take the tenth argument.
    expect_format_text("%1%,%2%,%3%,%4%,%5%,%6%,%7%,%8%,%9%,%10%", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    // Directives with formatting options: %|3$5| pads to a width of five, so the text is "s and 2,
    // " followed by four spaces and 3.
    expect_format_text("%1$s and %2$d, %|3$5|", "s", 2, 3);
    expect_format_text("%1%: %2%", static_cast<const char*>("key"), std::string(40, 'y'));
}

// A record's texts reuse the memory of the thread's earlier records: a record
// built while another is under construction, and a long record, must leave
// every text as it was written.
TEST_F(logger_test, a_record_built_inside_another_and_a_long_one_keep_their_texts)
{
    {
        // The reference keeps this record open until the block ends, while the inner one is
        // finished at its own semicolon. The inner record therefore arrives first although it was
        // begun second.
        auto&& outer = m_logger.info("outer %1% %2%");
        outer % std::string(20, 'a');
        m_logger.info("inner %1%") % std::string(40, 'i');
        outer % std::string(30, 'o');
    }
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + "inner " + std::string(40, 'i'));
    EXPECT_EQ(strip_date(m_collector.receive()),
              main_prefix + "outer " + std::string(20, 'a') + " " + std::string(30, 'o'));

    // Longer than the memory a thread keeps for the next records.
    m_logger.info("%1%").date_time(fixed_time) % std::string(10000, 'x');
    // Follows the long record on the same thread, to show that nothing of the 10000 characters is
    // left in it.
    m_logger.info("short %1%") % 7;
    EXPECT_EQ(m_collector.receive(), main_prefix + fixed_date + std::string(10000, 'x'));
    EXPECT_EQ(strip_date(m_collector.receive()), main_prefix + "short 7");
}

TEST_F(logger_test, records_from_many_threads_all_arrive_whole)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t]() {
            for (int i = 0; i < 50; ++i) {
                m_logger.info("thread %1% record %2%") % t % i;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Whole, and each thread's records in the order it wrote them.
    static const std::regex form("^&kelvane:main [0-9: .-]{24}thread ([0-3]) record ([0-9]+)$");
    // The number expected next from each thread. Threads may interleave freely, but within one
    // thread a gap, a repeat or a swap fails the comparison.
    int next[4] = {0, 0, 0, 0};
    for (int i = 0; i < 200; ++i) {
        const std::string message = m_collector.receive();
        std::smatch match;
        ASSERT_TRUE(std::regex_match(message, match, form)) << message;
        const int thread = std::stoi(match[1].str());
        EXPECT_EQ(std::stoi(match[2].str()), next[thread]++) << message;
    }
}

// The number at the end of a record "record N", -1 for any other message.
int record_number(const std::string& _message)
{
    // Static, so the expression is compiled once for thousands of calls. The 24 characters are the
    // date with its trailing space.
    static const std::regex form("^&kelvane:main [0-9: .-]{24}record ([0-9]+)$");
    std::smatch match;
    return std::regex_match(_message, match, form) ? std::stoi(match[1].str()) : -1;
}

TEST_F(logger_test, many_records_arrive_all_and_in_order)
{
    constexpr int count = 20000;
    // The writer keeps at most this many records ahead of the reader: far
    // below what the logger's queue and the socket hold, so that a reader
    // descheduled for a while on a busy machine does not make the logger drop
    // (that it drops then, and only then, has a test of its own).
    constexpr int ahead = 1000;
    std::vector<std::string> received;
    // Records read so far, shared with the writer, which measures its lead against it.
    std::atomic<int> read_count{0};
    std::atomic<bool> reader_done{false};
    std::thread reader([this, &received, &read_count, &reader_done]() {
        for (int i = 0; i < count; ++i) {
            received.push_back(m_collector.receive());
            // Give up after the first timeout instead of waiting out one for each missing record.
            // The timeout text stays in the list and fails the checks after the join.
            if (received.back() == "<timeout>") {
                break;
            }
            read_count.store(i + 1);
        }
        // Set on the early exit as well; otherwise the writer would wait forever for a count that
        // no longer grows.
        reader_done.store(true);
    });
    for (int i = 0; i < count; ++i) {
        // With nothing read yet, records 0 to 999 go out at once and the writer pauses before
        // number 1000 until the reader has taken one.
        while (i - read_count.load() >= ahead && !reader_done.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        m_logger.debug("record %1%") % i;
    }
    // The vector belongs to the reader thread until here; it is looked at only after the join.
    reader.join();
    ASSERT_EQ(received.size(), std::size_t(count));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(record_number(received[i]), i) << received[i];
    }
}

// Records written just before the logger ends are still delivered: the
// logger's end waits for them (within the socket's linger).
TEST(logger, records_written_just_before_the_end_are_delivered)
{
    collector sink;
    constexpr int count = 2000;
    {
        // The logger lives in a block of its own, so it is destroyed before the first receive,
        // with its records still unread.
        core::logger logger("kelvane", "main");
        logger.connect(sink.endpoint());
        for (int i = 0; i < count; ++i) {
            logger.info("record %1%") % i;
        }
    }
    EXPECT_NE(sink.receive().find("Connected to socket"), std::string::npos);
    for (int i = 0; i < count; ++i) {
        const std::string message = sink.receive();
        ASSERT_EQ(record_number(message), i) << message;
    }
}

// A collector that does not read never holds the writer up: what cannot be
// queued is dropped, the rest arrives in order, and once the collector reads
// again new records get through.
TEST(logger, records_are_dropped_not_queued_without_bound_while_nobody_reads)
{
    // A collector with small buffers, so that a flood outgrows what the
    // connection holds.
    zmq::context_t context;
    zmq::socket_t sink(context, zmq::socket_type::pull);
    sink.set(zmq::sockopt::rcvbuf, 8192);
    // Limits the receiving queue to 100 messages. Set before bind, because ZeroMQ applies it to
    // connections made afterwards.
    sink.set(zmq::sockopt::rcvhwm, 100);
    // Two seconds of silence end a receive, which is also how the drain loop below notices that
    // nothing more is coming.
    sink.set(zmq::sockopt::rcvtimeo, 2000);
    sink.set(zmq::sockopt::linger, 0);
    // The system picks a free port; last_endpoint below gives the address with the real number.
    sink.bind("tcp://127.0.0.1:*");
    const auto receive = [&sink]() {
        zmq::message_t message;
        // An empty result means the wait timed out; it becomes the same marker text that the
        // collector returns.
        return sink.recv(message) ? message.to_string() : std::string("<timeout>");
    };
    core::logger logger("kelvane", "main");
    logger.connect(sink.get(zmq::sockopt::last_endpoint));
    EXPECT_NE(receive().find("Connected to socket"), std::string::npos);
    constexpr int count = 300000;
    for (int i = 0; i < count; ++i) {
        logger.debug("record %1%") % i;
    }
    // Whatever was kept comes out in order; the rest is gone.
    int received = 0;
    int last = -1;
    for (std::string message = receive(); message != "<timeout>"; message = receive()) {
        const int number = record_number(message);
        // Greater than, not equal to last + 1, since dropped records leave gaps. A message of
        // another form counts as -1 and fails here too, even as the first one.
        ASSERT_GT(number, last) << message;
        last = number;
        ++received;
    }
    EXPECT_GT(received, 0);
    // Fewer than were written proves that some were dropped; with an unbounded queue the two
    // numbers would be equal.
    EXPECT_LT(received, count);
    logger.info("after the flood");
    EXPECT_NE(receive().find("after the flood"), std::string::npos);
}

TEST(logger, connect_to_a_malformed_endpoint_throws)
{
    core::logger logger("kelvane", "main");
    // The error has to come out of connect itself, not turn up later in the background.
    EXPECT_THROW(logger.connect("not an endpoint"), std::exception);
}

TEST(logger, syslog_line_and_indent)
{
    EXPECT_EQ(core::detail::make_indent(0), "");
    EXPECT_EQ(core::detail::make_indent(1), "    | ");
    EXPECT_EQ(core::detail::make_indent(2), "        | ");
    // Without the flag the line is the bare text; with it, date and indent are put in front.
    EXPECT_EQ(core::detail::make_syslog_line(false, fixed_date, "    | ", "text"), "text");
    EXPECT_EQ(core::detail::make_syslog_line(true, fixed_date, "    | ", "text"), fixed_date + "    | text");
}

}  // namespace
