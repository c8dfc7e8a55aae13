// The Redis client against real servers: one without a password and one with
// requirepass (test_peers.h), and a port where nothing listens.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/optional.hpp>
#include <boost/optional/optional_io.hpp>

#include "core/core.h"
#include "core/exception.h"
#include "core/logger.h"
#include "core/redis/context.h"
#include "support/logged_loop_test.h"
#include "support/own_redis.h"
#include "test_peers.h"

namespace core = orvix::libs::core;
namespace redis = orvix::libs::core::redis;
using namespace std::chrono_literals;

namespace {

using creation_result = boost::optional<std::unique_ptr<redis::context>>;

// A loopback port whose connects never complete: it listens with no room in
// its accept queue, which fillers take up, so the kernel drops further
// connection requests as a filtered port would.
class silent_port
{
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back, so
    // parallel runs do not collide on a fixed number. Nothing here calls accept, so whatever
    // enters the queue stays there for the object's lifetime.
    silent_port()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof(address);
        // The || chain stops at the first step that fails. The order is fixed: the port is known
        // only after bind, and clients can reach it only after listen.
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::listen(m_listener, 0) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("silent_port: cannot listen");
        }
        m_port = ntohs(address.sin_port);
        // Linux still takes a connection into a queue declared with length 0, so a single filler
        // might leave the port answering. Three are more than fit, and the surplus ones hang just
        // as the client under test should.
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, because a filler that finds the queue full would otherwise hold up the
            // constructor. For the same reason the result of connect is not looked at: an attempt
            // still in progress is expected.
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in target = loopback(m_port);
            ::connect(filler, reinterpret_cast<sockaddr*>(&target), sizeof(target));
            m_fillers.push_back(filler);
        }
        // The non-blocking connects return before their handshakes end. The pause lets them fill
        // the queue, so that the first connect of a test already meets a full one.
        std::this_thread::sleep_for(100ms);
    }
    ~silent_port()
    {
        for (const int fd : m_fillers) {
            ::close(fd);
        }
        ::close(m_listener);
    }

    int port() const { return m_port; }

private:
    // Takes the port in host byte order and converts it; 0 leaves the choice to the kernel. The
    // braces zero the structure, padding included, before the three fields are set.
    static sockaddr_in loopback(int _port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    int m_listener = -1;
    int m_port = 0;
    std::vector<int> m_fillers;
};

// The tests drive the loop themselves: handlers of asynchronous operations run inside run_until
// and run_for. That is why callbacks can write to a test's local variables without locks, and why
// a callback set right after an operation starts still gets its result.
class redis_peer_test : public kelvane_test::logged_loop_test
{
protected:
    // Runs the loop's handlers until the condition holds or a generous limit
    // has passed (only to avoid hanging); returns the condition.
    bool run_until(const std::function<bool()>& _condition, std::chrono::seconds _limit = 20s)
    {
        // A steady clock, so that a change of the system time neither cuts the wait short nor
        // extends it.
        const auto deadline = std::chrono::steady_clock::now() + _limit;
        while (!_condition() && std::chrono::steady_clock::now() < deadline) {
            // An io_context that has run out of work counts as stopped, and run_one_for would then
            // return at once without running handlers added since. restart clears that state
            // before each round.
            m_loop->get_io_context().restart();
            // One handler at most per round, so the condition is checked after each and nothing
            // further runs once it holds. The 50 ms bound the wait when no handler is ready, so
            // that the deadline gets its turn.
            m_loop->get_io_context().run_one_for(50ms);
        }
        // Evaluated afresh, so a condition that became true in the last round counts even if the
        // deadline passed meanwhile.
        return _condition();
    }

    // Runs the loop's handlers for a while, to see that nothing more comes.
    void run_for(std::chrono::milliseconds _duration)
    {
        m_loop->get_io_context().restart();
        // Returns early when the loop has no work left; the test of the released creation handle
        // measures exactly that.
        m_loop->get_io_context().run_for(_duration);
    }

    // Creates a context and waits for the creation's one result (none when
    // there was not exactly one).
    boost::optional<creation_result> create(int _port, const std::string& _password, int _db = 12)
    {
        // The result has two layers. The outer optional tells whether exactly one result arrived,
        // the inner one whether that result holds a context. A failed connection is therefore a
        // filled outer optional around an empty inner one. The handle stays in scope throughout,
        // since releasing it would abandon the creation.
        auto handle = m_loop->create_redis_context("127.0.0.1", _port, _password, _db);
        EXPECT_FALSE(handle->is_complete());
        std::vector<creation_result> results;
        // The result owns a unique_ptr, so it can be moved into the vector but not copied.
        handle->set_callback([&results](creation_result _result) { results.push_back(std::move(_result)); });
        EXPECT_TRUE(run_until([&results]() { return !results.empty(); }));
        // Goes on running after the first result, so that a wrongly delivered second one would be
        // counted by the check of the size.
        run_for(100ms);
        EXPECT_EQ(results.size(), 1u);
        EXPECT_TRUE(handle->is_complete());
        // EXPECT_EQ records a failure and carries on, so this guard is what keeps front() from
        // being called on an empty vector.
        if (results.size() != 1) {
            return boost::none;
        }
        return std::move(results.front());
    }

    // For tests that need a working context. On failure it records the port and returns null, so
    // callers check the pointer with ASSERT_TRUE before using it.
    std::unique_ptr<redis::context> connect(int _port = kelvane_test::redis_port, const std::string& _password = "")
    {
        auto result = create(_port, _password);
        if (!result || !*result) {
            ADD_FAILURE() << "no context for port " << _port;
            return nullptr;
        }
        // The first star reaches the creation result, the second the unique_ptr inside it, which
        // is moved out to the caller.
        return std::move(**result);
    }

    // Executes the command on the asynchronous connection and waits for its reply.
    boost::optional<redis::reply> execute_async(redis::command& _command)
    {
        // The handle must live until the reply has come, because a released handle drops its
        // reply. If the wait runs out, the answer stays empty, which callers check before reading
        // it.
        auto handle = _command.execute_async();
        boost::optional<redis::reply> answer;
        handle->set_callback([&answer](redis::reply _reply) { answer = std::move(_reply); });
        EXPECT_TRUE(run_until([&answer]() { return answer.has_value(); }));
        return answer;
    }

    // The message of the core exception that the call throws.
    static std::string error_of(const std::function<void()>& _call)
    {
        // Catches core::exception alone; another type passes through and fails the test. The text
        // returned when nothing is thrown differs from the expected error messages, so a call that
        // wrongly succeeds shows up in the comparison, and tests can also compare with it to
        // require success.
        try {
            _call();
        } catch (const core::exception& e) {
            return e.get_string_error();
        }
        return "<no exception>";
    }
};

// A context has two connections: execute uses the blocking one, execute_async the asynchronous
// one. CLIENT INFO describes the connection that sends it, so asking through both shows the
// database of each.
TEST_F(redis_peer_test, both_connections_select_the_database)
{
    auto context = connect();
    ASSERT_TRUE(context);

    const auto sync_info = context->create_command({ "CLIENT", "INFO" })->execute();
    // The spaces on both sides make the match exact: " db=12 " is not found in " db=1 " or "
    // db=120 ".
    EXPECT_NE(sync_info.to_string().find(" db=12 "), std::string::npos) << sync_info.to_string();

    auto info_command = context->create_command({ "CLIENT", "INFO" });
    auto async_info = execute_async(*info_command);
    ASSERT_TRUE(async_info);
    EXPECT_NE(async_info->to_string().find(" db=12 "), std::string::npos) << async_info->to_string();

    // What one connection writes the other reads, in the same database.
    context->set("core-test:shared", "from sync")->execute();
    auto get_command = context->get("core-test:shared");
    auto shared = execute_async(*get_command);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->to_string(), "from sync");
    context->del("core-test:shared")->execute();

    // The process survives a peer that goes away during a write.
    struct sigaction current = {};
    // With a null new action, sigaction only reports the current one. When SIGPIPE is ignored,
    // writing to a closed socket returns an error instead of ending the process.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST_F(redis_peer_test, auth_is_sent_only_with_a_password_and_failures_complete_the_creation)
{
    struct attempt
    {
        int port;
        std::string password;
        bool connects;
    };
    // The order matters for the log check below: the wrong password comes last, so the records of
    // the earlier attempts are read, and searched for passwords, on the way to its error.
    const std::vector<attempt> attempts{
        { kelvane_test::redis_port, "", true },
        // AUTH against a server without a password is an error: so none was sent above.
        { kelvane_test::redis_port, "some-password", false },
        { kelvane_test::redis_auth_port, kelvane_test::redis_password, true },
        // Without AUTH the server refuses SELECT.
        { kelvane_test::redis_auth_port, "", false },
        { kelvane_test::redis_auth_port, "wrong-password", false },
    };
    for (const auto& a : attempts) {
        // Adds the port and password to the failure messages of this round, including those raised
        // inside create, which would otherwise not tell the attempts apart.
        SCOPED_TRACE("port " + std::to_string(a.port) + ", password '" + a.password + "'");
        auto result = create(a.port, a.password);
        ASSERT_TRUE(result);
        EXPECT_EQ(static_cast<bool>(*result), a.connects);
        if (!*result) {
            continue;
        }
        // Three layers: the outer optional, the creation result and the unique_ptr. This is a
        // reference, so the context still belongs to the result and ends with this round.
        auto& context = ***result;
        // Both connections are authenticated: neither answers NOAUTH.
        EXPECT_EQ(context.get("core-test:auth")->execute().get_type(), redis::reply_type::NIL);
        auto command = context.get("core-test:auth");
        auto answer = execute_async(*command);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->get_type(), redis::reply_type::NIL);
    }

    // The failed blocking open says why; the password is not in the record.
    bool logged = false;
    // The collector returns "<timeout>" when no record comes, which ends the loop if the expected
    // error was not logged. The password checks come before the match, so the matching record
    // itself is covered too.
    for (std::string record = m_collector.receive_text(); record != "<timeout>"; record = m_collector.receive_text()) {
        EXPECT_EQ(record.find("wrong-password"), std::string::npos) << record;
        EXPECT_EQ(record.find(kelvane_test::redis_password), std::string::npos) << record;
        if (record.find("Command: AUTH, error: WRONGPASS") != std::string::npos) {
            logged = true;
            break;
        }
    }
    EXPECT_TRUE(logged);
}

// The handle stays alive through all three attempts, and its callback is set once: restart keeps
// it, so the results pile up in the same vector.
TEST_F(redis_peer_test, refused_connection_is_one_empty_result_and_can_be_retried)
{
    auto handle = m_loop->create_redis_context("127.0.0.1", kelvane_test::closed_port, "", 12);
    std::vector<creation_result> results;
    handle->set_callback([&results](creation_result _result) { results.push_back(std::move(_result)); });

    // A restart while the attempt is under way begins no second attempt.
    handle->restart();
    ASSERT_TRUE(run_until([&results]() { return !results.empty(); }));
    // Leaves time for a second attempt to report, if the early restart had begun one.
    run_for(300ms);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]);
    EXPECT_TRUE(handle->is_complete());

    // The counter is the number of results expected after each restart: the first attempt left
    // one, so the vector holds 2 and then 3. Each restart also has to turn a complete handle back
    // into an incomplete one.
    for (std::size_t attempt = 2; attempt <= 3; ++attempt) {
        handle->restart();
        EXPECT_FALSE(handle->is_complete());
        ASSERT_TRUE(run_until([&]() { return results.size() == attempt; }));
        run_for(300ms);
        ASSERT_EQ(results.size(), attempt);
        EXPECT_FALSE(results.back());
    }

    // Each failed attempt says so.
    EXPECT_EQ(m_collector.receive_text(), "&kelvane:core Cannot connect to the redis server 127.0.0.1:"
                                              + std::to_string(kelvane_test::closed_port) + ": Connection refused");
}

// Both handles go out of scope before the loop runs at all. One attempt would have connected and
// the other would have been refused, so neither success nor failure may reach the callback.
TEST_F(redis_peer_test, creation_handle_released_before_the_connect_ends_builds_nothing)
{
    bool called = false;
    {
        auto handle = m_loop->create_redis_context("127.0.0.1", kelvane_test::redis_port, "", 12);
        handle->set_callback([&called](creation_result) { called = true; });
    }
    {
        auto handle = m_loop->create_redis_context("127.0.0.1", kelvane_test::closed_port, "", 12);
        handle->set_callback([&called](creation_result) { called = true; });
    }
    run_for(500ms);
    EXPECT_FALSE(called);
}

TEST_F(redis_peer_test, replies_are_typed_views)
{
    auto context = connect();
    ASSERT_TRUE(context);
    // The server keeps its data between runs, so leftovers of an interrupted run are removed
    // before the checks count on these keys being absent.
    context->del("core-test:missing")->execute();
    context->del("core-test:set")->execute();

    const auto missing = context->get("core-test:missing")->execute();
    EXPECT_EQ(missing.get_type(), redis::reply_type::NIL);
    // The try_ form reports a wrong type as an empty optional, where the as_ forms below throw
    // with the actual type in the message.
    EXPECT_FALSE(missing.try_string_view());
    EXPECT_EQ(error_of([&]() { missing.as_string_view(); }), "Reply is not string, actual type: nil");
    EXPECT_EQ(error_of([&]() { missing.as_array(); }), "Reply is not array, actual type: nil");

    // Arguments carry their length: a zero byte is sent whole.
    const std::string binary("a\0b", 3);
    const auto stored = context->set("core-test:binary", binary)->execute();
    EXPECT_EQ(stored.get_type(), redis::reply_type::STATUS);
    EXPECT_EQ(stored.try_string_view(), boost::string_view("OK"));
    const auto read = context->get("core-test:binary")->execute();
    EXPECT_EQ(read.get_type(), redis::reply_type::STRING);
    EXPECT_EQ(read.to_string(), binary);
    EXPECT_EQ(error_of([&]() { read.as_array(); }), "Reply is not array, actual type: string");

    auto add = context->add_to_set("core-test:set");
    add->add_argument("one").add_argument("two");
    const auto added = add->execute();
    EXPECT_EQ(added.get_type(), redis::reply_type::INTEGER);
    // SADD replies with the number of members that were new: 2 here, then 1 for "three". Removing
    // "one" leaves the two members read back below.
    EXPECT_EQ(added.to_long_long(), 2);
    EXPECT_EQ(added.to_int(), 2);
    EXPECT_EQ(context->add_to_set("core-test:set", "three")->execute().to_int(), 1);
    EXPECT_EQ(context->remove_from_set("core-test:set", "one")->execute().to_int(), 1);

    const auto members = context->get_set_members("core-test:set")->execute();
    const auto array = members.as_array();
    ASSERT_EQ(array.size(), 2u);
    std::vector<std::string> names;
    EXPECT_EQ(array.for_each_element([&names](const redis::reply_element& _element) {
        names.push_back(_element.to_string());
        return true;
    }),
              core::iteration_result::finished);
    // Redis gives set members in no particular order, so they are sorted before being compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{ "three", "two" }));
    EXPECT_EQ(array[1].get_type(), redis::reply_type::STRING);
    // The array has 2 elements, so 1 is the last valid index and 2 the first that must throw.
    EXPECT_EQ(error_of([&]() { (void)array[2]; }), "Index out of range");
    // The callback returns false at the first of two elements, so one call and an interrupted
    // result show that the walk really stopped.
    int calls = 0;
    EXPECT_EQ(array.for_each_element([&calls](const redis::reply_element&) {
        ++calls;
        return false;
    }),
              core::iteration_result::interrupted);
    EXPECT_EQ(calls, 1);

    // The same reply on the asynchronous connection.
    auto members_command = context->get_set_members("core-test:set");
    auto async_members = execute_async(*members_command);
    ASSERT_TRUE(async_members);
    EXPECT_EQ(async_members->as_array().size(), 2u);

    // An empty array.
    const auto none = context->get_set_members("core-test:missing")->execute();
    // With no elements the callback is not called, and a walk that nobody stopped counts as
    // finished.
    EXPECT_EQ(none.as_array().for_each_element([](const redis::reply_element&) { return true; }),
              core::iteration_result::finished);

    // Tables.
    context->del("core-test:table")->execute();
    EXPECT_EQ(context->set_to_table("core-test:table", "a", "1")->execute().to_int(), 1);
    // HINCRBY adds to the stored text read as a number: 1 + 41 = 42, and the reply is the new
    // value.
    EXPECT_EQ(context->increment_in_table("core-test:table", "a", "41")->execute().to_int(), 42);
    EXPECT_EQ(context->get_from_table("core-test:table", "a")->execute().to_string(), "42");
    auto multi = context->set_to_table_multi("core-test:table");
    multi->add_argument("b").add_argument("x").add_argument("c").add_argument("y");
    EXPECT_EQ(multi->execute().to_string(), "OK");
    auto fields = context->get_from_table_multi("core-test:table");
    fields->add_argument("c").add_argument("zz");
    const auto values = fields->execute();
    // The reply has one element for each field asked for, in the order asked: "c" gives "y", and
    // the unknown "zz" gives nil instead of being left out.
    ASSERT_EQ(values.as_array().size(), 2u);
    EXPECT_EQ(values.as_array()[0].to_string(), "y");
    EXPECT_EQ(values.as_array()[1].get_type(), redis::reply_type::NIL);
    // The table comes back flat, each field followed by its value: a, b and c make 6 elements.
    EXPECT_EQ(context->get_table("core-test:table")->execute().as_array().size(), 6u);
    EXPECT_EQ(context->delete_from_table("core-test:table", "a")->execute().to_int(), 1);
    EXPECT_EQ(error_of([&]() { context->get("core-test:binary")->execute().to_int(); }),
              "Reply is not integer, actual type: string");

    for (const char* key : { "core-test:binary", "core-test:set", "core-test:table" }) {
        context->del(key)->execute();
    }
}

TEST_F(redis_peer_test, error_replies_are_thrown_by_execute_and_delivered_by_execute_async)
{
    auto context = connect();
    ASSERT_TRUE(context);
    context->del("core-test:list")->execute();
    // A list under the key makes GET fail with WRONGTYPE, a server error that leaves the
    // connection itself intact.
    context->create_command({ "RPUSH", "core-test:list", "x" })->execute();

    EXPECT_EQ(error_of([&]() { context->get("core-test:list")->execute(); }),
              "Command: GET, error: WRONGTYPE Operation against a key holding the wrong kind of value");
    const std::string unknown = error_of([&]() { context->create_command({ "NOSUCHCOMMAND", "x" })->execute(); });
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this prefix. The rest of the message is left open, as its wording is the server's.
    EXPECT_EQ(unknown.rfind("Command: NOSUCHCOMMAND, error: ERR unknown command", 0), 0u) << unknown;

    // The connection stays usable.
    EXPECT_EQ(context->get("core-test:missing")->execute().get_type(), redis::reply_type::NIL);

    auto command = context->get("core-test:list");
    auto answer = execute_async(*command);
    ASSERT_TRUE(answer);
    // On the asynchronous connection the error arrives as an ordinary reply of type ERROR, and its
    // text is the server's alone, without the "Command: GET, error: " that execute puts in front.
    EXPECT_EQ(answer->get_type(), redis::reply_type::ERROR);
    EXPECT_EQ(answer->to_string(), "WRONGTYPE Operation against a key holding the wrong kind of value");
    context->del("core-test:list")->execute();
}

TEST_F(redis_peer_test, restarting_a_command_handle_sends_the_command_again)
{
    auto context = connect();
    ASSERT_TRUE(context);
    // INCR treats a missing key as 0, so after this the counter equals the number of times the
    // command has run.
    context->del("core-test:counter")->execute();

    auto command = context->create_command({ "INCR", "core-test:counter" });
    auto handle = command->execute_async();
    std::vector<long long> values;
    handle->set_callback([&values](redis::reply _reply) { values.push_back(_reply.to_long_long()); });
    ASSERT_TRUE(run_until([&values]() { return values.size() == 1; }));
    // Sends the same INCR through the same handle and callback, so the second value is 2.
    handle->restart();
    ASSERT_TRUE(run_until([&values]() { return values.size() == 2; }));
    EXPECT_EQ(values, (std::vector<long long>{ 1, 2 }));

    // A handle released before its reply: the command is sent, the reply dropped.
    bool called = false;
    // The command and its handle are temporaries that end with this statement, before the loop
    // runs again.
    context->create_command({ "INCR", "core-test:counter" })->execute_async()->set_callback([&called](redis::reply) {
        called = true;
    });
    run_for(300ms);
    EXPECT_FALSE(called);
    // Two sends through the kept handle and one through the released one make 3, which shows that
    // the last was executed although its callback was not called.
    EXPECT_EQ(context->get("core-test:counter")->execute().to_string(), "3");
    context->del("core-test:counter")->execute();
}

TEST_F(redis_peer_test, scan_walks_the_matching_keys_until_the_callback_stops_it)
{
    auto context = connect();
    ASSERT_TRUE(context);
    std::vector<std::string> expected;
    // Forty keys are more than SCAN usually returns in one step, so the walk is likely to need
    // several round trips.
    for (int i = 0; i < 40; ++i) {
        expected.push_back("core-test:scan:" + std::to_string(i));
        context->set(expected.back(), "x")->execute();
    }
    std::sort(expected.begin(), expected.end());

    std::vector<std::string> keys;
    EXPECT_EQ(context->scan("core-test:scan:*",
                            [&keys](boost::string_view _key) {
                                keys.push_back(_key.to_string());
                                return true;
                            }),
              core::iteration_result::finished);
    // SCAN promises no order and may report a key more than once. Sorting first puts repeats side
    // by side, which unique needs to remove them.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    EXPECT_EQ(keys, expected);

    int calls = 0;
    EXPECT_EQ(context->scan("core-test:scan:*",
                            [&calls](boost::string_view) {
                                ++calls;
                                return false;
                            }),
              core::iteration_result::interrupted);
    EXPECT_EQ(calls, 1);

    for (const auto& key : expected) {
        context->del(key)->execute();
    }
}

TEST_F(redis_peer_test, lost_connections_fail_their_commands)
{
    auto context = connect();
    ASSERT_TRUE(context);
    // The kills come from a second context, whose own connections stay up while those of the first
    // are closed.
    auto killer = connect();
    ASSERT_TRUE(killer);

    // The asynchronous connection goes away while a reply is outstanding.
    auto id_command = context->create_command({ "CLIENT", "ID" });
    // CLIENT ID names the connection that sends it, so it has to go through execute_async here to
    // get the asynchronous one. The blocking connection is asked through execute further down.
    auto async_id = execute_async(*id_command);
    ASSERT_TRUE(async_id);
    // A time-out of 0 makes BLPOP wait without limit on a list that nothing fills, so its reply is
    // still outstanding when the connection is killed.
    auto blocking = context->create_command({ "BLPOP", "core-test:never", "0" });
    auto pending = blocking->execute_async();
    boost::optional<redis::reply> lost;
    pending->set_callback([&lost](redis::reply _reply) { lost = std::move(_reply); });
    // Runs the loop so that BLPOP is written and is waiting at the server before the kill.
    run_for(100ms);
    killer->create_command({ "CLIENT", "KILL", "ID", std::to_string(async_id->to_long_long()) })->execute();
    ASSERT_TRUE(run_until([&lost]() { return lost.has_value(); }));
    // The waiting callback is not left hanging: it gets a nil reply. A new command on the lost
    // connection throws at once, in execute_async itself.
    EXPECT_EQ(lost->get_type(), redis::reply_type::NIL);
    EXPECT_EQ(error_of([&]() { context->get("core-test:x")->execute_async(); }), "Command: GET, error");

    // The blocking connection goes away: every later command fails.
    const auto sync_id = context->create_command({ "CLIENT", "ID" })->execute().to_long_long();
    killer->create_command({ "CLIENT", "KILL", "ID", std::to_string(sync_id) })->execute();
    const std::string first = error_of([&]() { context->get("core-test:x")->execute(); });
    EXPECT_EQ(first.rfind("Command: GET, error: ", 0), 0u) << first;
    const std::string second = error_of([&]() { context->get("core-test:x")->execute(); });
    EXPECT_EQ(second.rfind("Command: GET, error: ", 0), 0u) << second;
}

// A connection the server closed costs nothing to notice: it is opened again
// well before one that timed out (a server that restarted gets its keys back
// soon), and at once when a caller allows it.
TEST_F(redis_peer_test, a_closed_connection_returns_soon_and_at_once_when_allowed)
{
    auto context = connect();
    ASSERT_TRUE(context);
    auto killer = connect();
    ASSERT_TRUE(killer);
    // The id is asked for on the connection about to be closed, so this needs a working
    // connection; the test calls it only when creation or a successful ping has shown one.
    const auto kill = [&]() {
        const auto id = context->create_command({ "CLIENT", "ID" })->execute().to_long_long();
        killer->create_command({ "CLIENT", "KILL", "ID", std::to_string(id) })->execute();
    };
    const auto ping = [&]() { return error_of([&]() { context->create_command({ "PING" })->execute(); }); };

    kill();
    // The command that meets the closed connection reports the loss with its reason and starts the
    // back-off. Those after it fail with "no connection" without trying, and the two messages let
    // the test tell these states apart.
    EXPECT_EQ(ping().rfind("Command: PING, error: connection failed: ", 0), 0u);
    const auto lost_at = std::chrono::steady_clock::now();
    EXPECT_EQ(ping(), "Command: PING, error: no connection to the redis server");
    // The times are measured from the loss, so time spent in commands does not add up. Still
    // closed at 300 ms and open again by 1500 ms, the back-off must end somewhere between.
    std::this_thread::sleep_until(lost_at + 300ms);
    EXPECT_EQ(ping(), "Command: PING, error: no connection to the redis server");
    std::this_thread::sleep_until(lost_at + 1500ms);
    EXPECT_EQ(ping(), "<no exception>");

    kill();
    EXPECT_EQ(ping().rfind("Command: PING, error: connection failed: ", 0), 0u);
    EXPECT_EQ(ping(), "Command: PING, error: no connection to the redis server");
    // Comes right after a ping that failed within the back-off, so the success of the next one is
    // due to this call and not to time passing.
    context->allow_reconnect();
    EXPECT_EQ(ping(), "<no exception>");
    // Allowed once: a later loss waits for the back-off again.
    kill();
    EXPECT_EQ(ping().rfind("Command: PING, error: connection failed: ", 0), 0u);
    EXPECT_EQ(ping(), "Command: PING, error: no connection to the redis server");
}

TEST_F(redis_peer_test, a_connect_that_never_completes_times_out_and_a_released_attempt_ends_at_once)
{
    silent_port silent;
    // The wait inside create allows 20 s, so the client's own connect time-out has to end the
    // attempt before that for a result to arrive.
    auto result = create(silent.port(), "");
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_EQ(m_collector.receive_text(), "&kelvane:core Cannot connect to the redis server 127.0.0.1:"
                                              + std::to_string(silent.port()) + ": connect timed out");

    // A released creation handle leaves nothing to wait for: the loop runs out
    // of work at once, not when the connect times out.
    m_loop->create_redis_context("127.0.0.1", silent.port(), "", 12).reset();
    const auto start = std::chrono::steady_clock::now();
    // run_for returns as soon as no work is left. A pending connect or timer of the released
    // attempt would keep it waiting, up to the full 3 s.
    run_for(3s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(redis_peer_test, a_frozen_server_costs_one_time_out_and_the_connection_returns_after_the_back_off)
{
    // A server of its own, because freezing one that is shared would stall whatever else uses it.
    kelvane_test::own_redis server;
    auto context = connect(server.port());
    ASSERT_TRUE(context);
    // The slot below writes to this and uses the context, so both are locals that last to the end
    // of the test.
    int reconnects = 0;
    const auto subscription = context->on_reconnect([&]() {
        ++reconnects;
        // A slot may send commands: the connection is back.
        context->set("core-test:restored", "yes")->execute();
    });
    // Stored before the freeze so that the key exists whichever SET succeeds later; the read after
    // the thaw checks only the type for the same reason.
    context->set("core-test:frozen", "1")->execute();

    server.freeze();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&]() { context->set("core-test:frozen", "2")->execute(); }),
              "Command: SET, error: connection failed: no answer within 200 ms");
    // The time-out is 200 ms; the wider limit leaves room for a slow machine and still shows that
    // the command did not wait for the server to return.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    const auto lost_at = std::chrono::steady_clock::now();

    // Until the back-off has passed (20 times the time-out the loss cost),
    // commands fail without waiting at all.
    start = std::chrono::steady_clock::now();
    // If each of the 20 commands waited for its own time-out, they would take 20 x 200 ms = 4 s.
    // Staying under 200 ms in total shows that none does.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(error_of([&]() { context->set("core-test:frozen", "3")->execute(); }),
                  "Command: SET, error: no connection to the redis server");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    // Nor does one 3 s later try (an attempt would fail with its reason).
    std::this_thread::sleep_until(lost_at + 3s);
    EXPECT_EQ(error_of([&]() { context->set("core-test:frozen", "3")->execute(); }),
              "Command: SET, error: no connection to the redis server");

    // Back: the next command after the back-off (at most 5 s) reopens the
    // connection.
    server.thaw();
    // 20 x 200 ms puts the end of the back-off near 4 s, so 3 s after the loss lies before it and
    // 5.1 s lies after it.
    std::this_thread::sleep_until(lost_at + 5s + 100ms);
    // (The server may have run the SET that timed out once it resumed.)
    EXPECT_EQ(context->get("core-test:frozen")->execute().get_type(), redis::reply_type::STRING);
    // The slot has run by the time the GET returns, with no turn of the loop in between: reopening
    // happens inside the command that needs the connection, and so does the slot's own SET.
    EXPECT_EQ(reconnects, 1);
    EXPECT_EQ(context->get("core-test:restored")->execute().to_string(), "yes");

    // The loss and the return are logged once each.
    m_logger.info("marker");
    const auto lines = m_collector.receive_until("marker");
    const std::string port = std::to_string(server.port());
    // Counting whole lines catches repeats: 22 commands failed while the server was away, yet the
    // loss may appear once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "&kelvane:core Lost the connection to the redis server 127.0.0.1:" + port
                             + ": no answer within 200 ms"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "&kelvane:core Reconnected to the redis server 127.0.0.1:" + port),
              1);
}

}  // namespace
