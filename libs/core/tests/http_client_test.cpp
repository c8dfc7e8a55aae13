/*
 * Runs the HTTP client end to end against a real httplib server on loopback and checks both what
 * the client reports and what the server saw. The fixture owns the server and the collected
 * results, and the clients are locals of the tests. Asynchronous requests report through the
 * callback from collect() once the test drives the main loop with run_until() or m_loop->run().
 * The server records a request before it answers, and it can hold requests to "/slow", so a test
 * can wait until workers are known to be busy before it takes its next step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <boost/optional/optional_io.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/exception.h"
#include "core/http/client.h"
#include "core/logger.h"
#include "core/version.h"
#include "support/logged_loop_test.h"
#include "test_peers.h"

namespace core = orvix::libs::core;
namespace http = orvix::libs::core::http;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// What the server saw of one request.
struct seen_request
{
    std::string method;
    std::string path;
    std::string user_agent;
    // Kept apart from content_type, because get_header_value() gives an empty string for a header
    // that is absent as well as for one that is empty.
    bool has_content_type = false;
    std::string content_type;
    std::string body;
};

// A real HTTP server on a loopback port of its own, run on a thread of the
// test. Paths:
// - "/slow": held until release() (or a minute), then 200 "slow";
// - "/status/<code>": that status with the body "body <code>" (none for 204);
// - "/redirect": 302 to "/final", which answers 200 "final";
// - anything else: 200 "echo".
class test_server
{
public:
    test_server()
    {
        // Enough server threads for every request that the tests hold.
        m_server.new_task_queue = []() { return new httplib::ThreadPool(24); };
        const auto handler = [this](const httplib::Request& _request, httplib::Response& _response) {
            handle(_request, _response);
        };
        // The same handler is registered for four methods, so the path alone decides the answer
        // and the method is only recorded.
        m_server.Get(".*", handler);
        m_server.Post(".*", handler);
        m_server.Put(".*", handler);
        m_server.Delete(".*", handler);
        // Binding here, before the thread starts, makes m_port final by the time the constructor
        // returns, so port() and url() need no lock.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this]() { m_server.listen_after_bind(); });
        // Polls up to 1000 times at 10 ms, ten seconds in all, so that a short test does not reach
        // stop() before the listening thread has started its loop. After that time the constructor
        // returns either way.
        for (int i = 0; i < 1000 && !m_server.is_running(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }

    ~test_server()
    {
        // The order matters. The listening loop waits for its pool threads before it ends, and
        // join() waits for that loop, so a handler still held on "/slow" would keep the teardown
        // waiting for up to its full minute if it were not let go first.
        release();
        m_server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // Copies the list under the lock, so a test can walk its copy while server threads go on
    // recording.
    std::vector<seen_request> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

    // Paths in the order in which the handlers recorded them. With one worker in the client that
    // is the order of sending; with several it is not fixed, and a test should compare without
    // order.
    std::vector<std::string> paths() const
    {
        std::vector<std::string> result;
        for (const auto& request : requests()) {
            result.push_back(request.path);
        }
        return result;
    }

    // Waits (a minute at most) until that many requests are held on "/slow".
    bool wait_for_held(int _count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested before the first wait, so requests held before this call count
        // too. m_held is the number held at this moment, not a running total, and false means that
        // the minute ran out.
        return m_changed.wait_for(lock, 60s, [&]() { return m_held >= _count; });
    }

    // Lets every held request go, and those that come later pass.
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    // Runs on the server's pool threads, possibly several at once, so members shared with the test
    // are touched only under m_mutex.
    void handle(const httplib::Request& _request, httplib::Response& _response)
    {
        seen_request seen;
        seen.method = _request.method;
        seen.path = _request.path;
        seen.user_agent = _request.get_header_value("User-Agent");
        seen.has_content_type = _request.has_header("Content-Type");
        seen.content_type = _request.get_header_value("Content-Type");
        seen.body = _request.body;
        {
            // The inner block gives the lock back before the "/slow" branch takes the same
            // non-recursive mutex again. Because recording comes first, a request that
            // wait_for_held() has counted is already listed in requests().
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(seen);
        }

        const std::string& path = _request.path;
        if (path == "/slow") {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_held;
            // Wakes a test that waits in wait_for_held() for the new count.
            m_changed.notify_all();
            // Waiting gives up the mutex, so further requests can be recorded and held meanwhile.
            // The result of the wait is ignored: when the minute runs out the request is answered
            // just as after release().
            m_changed.wait_for(lock, 60s, [&]() { return m_released; });
            --m_held;
            _response.set_content("slow", "text/plain");
        } else if (path.compare(0, 8, "/status/") == 0) {
            // The prefix "/status/" has 8 characters, so "/status/404" leaves "404" and gives the
            // status 404. The rest has to start with a number, as std::stoi throws otherwise.
            const int code = std::stoi(path.substr(8));
            _response.status = code;
            // HTTP allows no body in a 204 response, so the client must cope with a success that
            // carries no text.
            if (code != 204) {
                _response.set_content("body " + std::to_string(code), "text/plain");
            }
        } else if (path == "/redirect") {
            _response.set_redirect("/final");
        } else if (path == "/final") {
            _response.set_content("final", "text/plain");
        } else {
            _response.set_content("echo", "text/plain");
        }
    }

    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    // Guards m_requests, m_held and m_released. It is mutable so that the const requests() can
    // lock it.
    mutable std::mutex m_mutex;
    // Shared by two kinds of waiters, the test waiting on m_held and the handlers waiting on
    // m_released. This is why notify_all() is used: notify_one() could wake a waiter whose
    // condition does not hold yet and leave the right one asleep.
    std::condition_variable m_changed;
    std::vector<seen_request> m_requests;
    int m_held = 0;
    bool m_released = false;
};

// A loopback port that listens but whose accept queue is full and never
// emptied: the kernel drops further connection attempts, so a connect there
// neither succeeds nor fails until the client gives up.
class full_backlog_listener
{
public:
    full_backlog_listener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 asks the kernel for a free port, so test runs side by side do not collide.
        address.sin_port = 0;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_listener, 0);
        // getsockname() overwrites address with the port that the kernel chose. The fillers below
        // reuse the same variable, so they connect to this very listener.
        socklen_t length = sizeof(address);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Linux still queues one finished connection for a backlog of 0, so the first filler takes
        // the place and the other two are a margin. The sockets are non-blocking because a connect
        // to a full queue would otherwise hold up the constructor.
        for (int i = 0; i < 3; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(filler, F_SETFL, O_NONBLOCK);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            m_fillers.push_back(filler);
        }
        std::this_thread::sleep_for(200ms);  // let the handshakes of the first ones complete
    }

    ~full_backlog_listener()
    {
        for (const int filler : m_fillers) {
            ::close(filler);
        }
        ::close(m_listener);
    }

    int port() const { return m_port; }

private:
    int m_listener = -1;
    int m_port = 0;
    // Owned descriptors, kept open for the whole life of the listener and closed by its
    // destructor.
    std::vector<int> m_fillers;
};

// Gives each test its own server and empty result lists. The callbacks write to the lists without
// a lock, which relies on results being delivered on the thread that drives m_loop; one of the
// tests below checks exactly that. Clients are locals of the test bodies, so they are destroyed
// before the server and the lists that their callbacks refer to.
class http_client_test : public kelvane_test::logged_loop_test
{
protected:
    // Runs the main loop until done() holds; false after a minute without.
    bool run_until(const std::function<bool()>& _done)
    {
        auto& io_context = m_loop->get_io_context();
        io_context.restart();  // the end of the previous wait's work stopped it
        // While only the client's workers are busy the context may have nothing of its own to do.
        // Without this work object run_one_for() would then return at once and stop the context,
        // and the loop below would spin without handling results that come later.
        auto work = m_loop->create_work();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // The condition is tested before any handler runs, so a wait for something that already
        // holds returns without touching the loop.
        while (!_done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // Runs at most one handler, so the condition is tested again after each of them and
            // handlers beyond the awaited one may stay queued. The limit of 100 ms brings the
            // deadline check round even when nothing arrives.
            io_context.run_one_for(100ms);
        }
        return true;
    }

    // A callback that keeps the results and the threads they arrived on.
    http::client::handle::callback collect()
    {
        // Each call adds one entry to both lists, so the same index in the two belongs to the same
        // result. The lambda holds a bare pointer to the fixture, which therefore has to outlive
        // the request.
        return [this](http::result _result) {
            m_results.push_back(std::move(_result));
            m_result_threads.push_back(std::this_thread::get_id());
        };
    }

    // The count is the total since the start of the test, not since the last wait: after
    // wait_for_results(4), one more result is awaited with wait_for_results(5). Further results
    // may be there already or still come, so a test that needs an exact number compares the size
    // itself.
    bool wait_for_results(std::size_t _count)
    {
        return run_until([&]() { return m_results.size() >= _count; });
    }

    test_server m_server;
    std::vector<http::result> m_results;
    std::vector<std::thread::id> m_result_threads;
};

TEST(http_method_test, texts_and_unknown_values)
{
    EXPECT_STREQ(http::to_string(http::method::get), "GET");
    EXPECT_STREQ(http::to_string(http::method::post), "POST");
    EXPECT_STREQ(http::to_string(http::method::put), "PUT");
    EXPECT_STREQ(http::to_string(http::method::del), "DELETE");
    // The enumeration's own _count, a negative value and one past the end must all throw instead
    // of giving some text.
    for (const auto value : {http::method::_count, static_cast<http::method>(-1), static_cast<http::method>(9)}) {
        try {
            http::to_string(value);
            // Reached only when to_string() returns. ADD_FAILURE() does not leave the test, so the
            // remaining values are still tried.
            ADD_FAILURE() << "no exception for " << static_cast<int>(value);
        } catch (const core::exception& e) {
            EXPECT_EQ(e.get_string_error(), "Unknown enumeration value");
        }
    }
}

TEST(http_result_test, status_decides_between_data_and_error)
{
    struct case_
    {
        int status;
        bool ok;
    };
    // Pins both edges of the success range: 200 and 299 are inside, 199 and 300 outside. The
    // values 0 and -1 count as failures, yet status_code() still returns them, so a status of 0 is
    // not the same as having none.
    for (const auto& c : {case_{200, true}, case_{204, true}, case_{299, true}, case_{199, false}, case_{300, false},
                          case_{404, false}, case_{500, false}, case_{0, false}, case_{-1, false}}) {
        const http::result result("text", c.status);
        EXPECT_EQ(result.ok(), c.ok) << c.status;
        EXPECT_EQ(result.status_code(), boost::make_optional(c.status));
        if (c.ok) {
            ASSERT_TRUE(result.data()) << c.status;
            EXPECT_EQ(*result.data(), "text");
            EXPECT_FALSE(result.error());
        } else {
            EXPECT_FALSE(result.data()) << c.status;
            EXPECT_EQ(result.error(), boost::make_optional(std::string("text")));
        }
    }

    // Built from a text alone, the result stands for a request that got no response: the text
    // becomes the error, and there is no status at all.
    const http::result failure("curl_easy_perform failed:Timeout was reached");
    EXPECT_FALSE(failure.ok());
    EXPECT_FALSE(failure.status_code());
    EXPECT_FALSE(failure.data());
    EXPECT_EQ(failure.error(), boost::make_optional(std::string("curl_easy_perform failed:Timeout was reached")));

    // The body of a temporary result is given by value.
    EXPECT_EQ(http::result("moved", 200).data(), boost::make_optional(std::string("moved")));
    EXPECT_FALSE(http::result("moved", 500).data());
}

TEST_F(http_client_test, sends_the_user_agent_and_appends_the_path_to_the_base_url_unchanged)
{
    struct case_
    {
        std::string base;
        std::string path;
        std::string seen;
    };
    // The two parts are simply joined, and no slash is added or removed: a base ending in "/api"
    // with the path "x" reaches the server as "/apix", and a base ending in "/" with "/double" as
    // "//double". Callers have to supply the slash themselves.
    const std::vector<case_> cases = {
        {m_server.url(), "/plain", "/plain"},
        {m_server.url() + "/", "/double", "//double"},
        {m_server.url() + "/api", "/v1/items", "/api/v1/items"},
        {m_server.url() + "/api", "x", "/apix"},
    };
    for (const auto& c : cases) {
        auto client = m_loop->create_http_client(c.base, 10s, {}, 1);
        const auto result = client->perform_request(http::method::get, c.path);
        EXPECT_TRUE(result.ok()) << c.base << " + " << c.path;
        ASSERT_TRUE(result.data());
        EXPECT_EQ(*result.data(), "echo");
    }
    // Each perform_request() returned before the next one started, so the server's order is the
    // order of the cases and one index fits both lists.
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[i].path, cases[i].seen);
        // Comparing with the literal as well as with the constant makes a change of project_name
        // show up here, since it also changes what servers see.
        EXPECT_EQ(requests[i].user_agent, "kelvane");
        EXPECT_EQ(requests[i].user_agent, core::constants::project_name);
    }
}

TEST_F(http_client_test, sends_the_method_and_a_json_body_only_when_there_is_one)
{
    auto client = m_loop->create_http_client(m_server.url(), 10s, {}, 1);
    EXPECT_TRUE(client->perform_request(http::method::get, "/get").ok());
    EXPECT_TRUE(client->perform_request(http::method::post, "/post", R"({"a":1})").ok());
    EXPECT_TRUE(client->perform_request(http::method::put, "/put", R"({"b":2})").ok());
    EXPECT_TRUE(client->perform_request(http::method::del, "/del", R"({"c":3})").ok());

    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "GET");
    // A request without a body must not announce a type for one.
    EXPECT_FALSE(requests[0].has_content_type);
    EXPECT_EQ(requests[0].body, "");
    const std::vector<std::pair<std::string, std::string>> with_body = {
        {"POST", R"({"a":1})"}, {"PUT", R"({"b":2})"}, {"DELETE", R"({"c":3})"}};
    // The list leaves out the GET, which is requests[0], so its entry i belongs to request i + 1.
    for (std::size_t i = 0; i < with_body.size(); ++i) {
        EXPECT_EQ(requests[i + 1].method, with_body[i].first);
        EXPECT_EQ(requests[i + 1].content_type, "application/json");
        EXPECT_EQ(requests[i + 1].body, with_body[i].second);
    }
}

TEST_F(http_client_test, status_classes_and_redirects)
{
    auto client = m_loop->create_http_client(m_server.url(), 10s, {}, 1);
    struct case_
    {
        int status;
        bool ok;
        std::string body;
    };
    // The server sends "/status/302" without a Location header, so there is nothing to follow and
    // the 302 itself comes back as a failure. For every failed status the response body serves as
    // the error text, and for 204 the data is present but empty.
    for (const auto& c : {case_{200, true, "body 200"}, case_{201, true, "body 201"}, case_{204, true, ""},
                          case_{299, true, "body 299"}, case_{302, false, "body 302"}, case_{400, false, "body 400"},
                          case_{404, false, "body 404"}, case_{503, false, "body 503"}}) {
        const auto result = client->perform_request(http::method::get, "/status/" + std::to_string(c.status));
        EXPECT_EQ(result.ok(), c.ok) << c.status;
        EXPECT_EQ(result.status_code(), boost::make_optional(c.status));
        if (c.ok) {
            ASSERT_TRUE(result.data()) << c.status;
            EXPECT_EQ(*result.data(), c.body);
            EXPECT_FALSE(result.error());
        } else {
            EXPECT_FALSE(result.data()) << c.status;
            EXPECT_EQ(result.error(), boost::make_optional(c.body));
        }
    }

    // A redirect is followed and the final response is the result.
    const auto result = client->perform_request(http::method::get, "/redirect");
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.status_code(), boost::make_optional(200));
    ASSERT_TRUE(result.data());
    EXPECT_EQ(*result.data(), "final");
    const auto paths = m_server.paths();
    // One call gave two requests at the server. They are looked up from the end because the status
    // cases above were recorded before them.
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(paths[paths.size() - 2], "/redirect");
    EXPECT_EQ(paths.back(), "/final");
}

TEST_F(http_client_test, transport_failures_have_no_status_and_libcurl_text)
{
    auto client =
        m_loop->create_http_client("http://127.0.0.1:" + std::to_string(kelvane_test::closed_port), 10s, {}, 1);
    const auto result = client->perform_request(http::method::get, "/anything");
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(result.status_code());
    EXPECT_FALSE(result.data());
    // No response was received, so there is no status, and the error is a fixed prefix followed by
    // libcurl's own text. The comparison is exact and so also depends on the library's wording.
    EXPECT_EQ(result.error(), boost::make_optional(std::string("curl_easy_perform failed:Couldn't connect to server")));

    // The handles stay in locals until the results are in, because a request whose handle is
    // released early may never be sent. Both share the client's single worker, so the second
    // result also shows that the worker goes on after a failed transfer.
    auto first = client->perform_async_request(http::method::get, "/anything", collect());
    auto second = client->perform_async_request(http::method::get, "/anything", collect());
    ASSERT_TRUE(wait_for_results(2));
    for (const auto& r : m_results) {
        EXPECT_FALSE(r.status_code());
        EXPECT_EQ(r.error(), boost::make_optional(std::string("curl_easy_perform failed:Couldn't connect to server")));
    }
}

TEST_F(http_client_test, request_time_out)
{
    // The handler holds the request for up to a minute, so with a limit of one second it is the
    // client that ends it, and no late answer can slip into the result.
    auto client = m_loop->create_http_client(m_server.url(), 1s, {}, 1);
    const auto result = client->perform_request(http::method::get, "/slow");
    m_server.release();
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(result.status_code());
    EXPECT_FALSE(result.data());
    EXPECT_EQ(result.error(), boost::make_optional(std::string("curl_easy_perform failed:Timeout was reached")));
}

TEST_F(http_client_test, connect_time_out_ends_a_connect_that_gets_no_answer)
{
    // A time-out of 0 puts no limit on the whole request, so only the connect
    // time-out (10 seconds) can end this one with "Timeout was reached";
    // without it the kernel would give up after about two minutes with a
    // different text.
    full_backlog_listener listener;
    auto client = m_loop->create_http_client("http://127.0.0.1:" + std::to_string(listener.port()), 0s, {}, 1);
    const auto result = client->perform_request(http::method::get, "/never-answered");
    EXPECT_FALSE(result.status_code());
    EXPECT_EQ(result.error(), boost::make_optional(std::string("curl_easy_perform failed:Timeout was reached")));
}

TEST_F(http_client_test, disabled_methods_are_not_sent_and_count_as_successful)
{
    // The method post is listed twice on purpose: a repeated entry must be accepted and change
    // nothing.
    auto client =
        m_loop->create_http_client(m_server.url(), 10s, {http::method::post, http::method::post, http::method::del}, 1);
    for (const auto method : {http::method::post, http::method::del}) {
        const auto result = client->perform_request(method, "/disabled", R"({"x":1})");
        EXPECT_TRUE(result.ok());
        EXPECT_EQ(result.status_code(), boost::make_optional(200));
        // The body is present and empty, not missing, so callers that dereference data() after
        // ok() also work with a disabled method.
        ASSERT_TRUE(result.data());
        EXPECT_EQ(*result.data(), "");
    }
    // The asynchronous form must still call back, or a caller waiting for the result would wait
    // forever.
    auto request = client->perform_async_request(http::method::post, "/disabled-async", collect());
    ASSERT_TRUE(wait_for_results(1));
    EXPECT_TRUE(m_results[0].ok());
    ASSERT_TRUE(m_results[0].data());
    EXPECT_EQ(*m_results[0].data(), "");

    // The other methods of the same client are sent.
    EXPECT_TRUE(client->perform_request(http::method::get, "/sent").ok());
    EXPECT_TRUE(client->perform_request(http::method::put, "/sent-put", "{}").ok());
    // The exact list shows that none of the three disabled requests above, two blocking and one
    // asynchronous, got through to the server.
    EXPECT_EQ(m_server.paths(), (std::vector<std::string>{"/sent", "/sent-put"}));
}

TEST_F(http_client_test, asynchronous_results_arrive_on_the_loop_that_made_the_client)
{
    auto client = m_loop->create_http_client(m_server.url(), 10s, {}, 3);
    std::vector<http::client::handle::ptr> requests;
    requests.push_back(client->perform_async_request(http::method::get, "/a", collect()));
    requests.push_back(client->perform_async_request(http::method::put, "/b", R"({"b":1})", collect()));
    // Without a callback: the caller sets it before the loop runs again.
    auto later = client->perform_async_request(http::method::post, "/c", R"({"c":1})");
    later->set_callback(collect());
    requests.push_back(later);
    requests.push_back(client->perform_async_request(http::method::get, "/status/404", collect()));
    // Must hold even if a worker has already finished the exchange, because the loop has not run
    // since the request was made and nothing could be delivered.
    EXPECT_FALSE(later->is_complete());

    ASSERT_TRUE(wait_for_results(4));
    for (const auto& id : m_result_threads) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
    // Three workers may finish four requests in any order, so successes are counted instead of
    // being matched by index. One of the four is a 404, which leaves 3.
    int ok = 0;
    for (const auto& r : m_results) {
        ok += r.ok() ? 1 : 0;
        if (!r.ok()) {
            EXPECT_EQ(r.status_code(), boost::make_optional(404));
            EXPECT_EQ(r.error(), boost::make_optional(std::string("body 404")));
        }
    }
    EXPECT_EQ(ok, 3);
    for (const auto& request : requests) {
        EXPECT_TRUE(request->is_complete());
    }
    EXPECT_THAT(m_server.paths(), ::testing::UnorderedElementsAre("/a", "/b", "/c", "/status/404"));

    // A restart sends the same request again to the same callback.
    requests[2]->restart();
    ASSERT_TRUE(wait_for_results(5));
    const auto requests_seen = m_server.requests();
    ASSERT_EQ(requests_seen.size(), 5u);
    EXPECT_EQ(requests_seen.back().method, "POST");
    EXPECT_EQ(requests_seen.back().path, "/c");
    EXPECT_EQ(requests_seen.back().body, R"({"c":1})");
}

TEST_F(http_client_test, two_argument_factory_serves_ten_requests_at_once)
{
    // Leaves out the list of disabled methods and the number of workers, so the test pins the
    // defaults for both.
    auto client = m_loop->create_http_client(m_server.url(), 60s);
    std::vector<http::client::handle::ptr> requests;
    for (int i = 0; i < 10; ++i) {
        requests.push_back(client->perform_async_request(http::method::get, "/slow", collect()));
    }
    // None of the held requests can finish before release(), so ten are held together only if ten
    // are served in parallel; with nine workers the tenth would stay queued. EXPECT instead of
    // ASSERT lets the test go on to release() after a failure.
    EXPECT_TRUE(m_server.wait_for_held(10));
    m_server.release();
    ASSERT_TRUE(wait_for_results(10));
    for (const auto& r : m_results) {
        EXPECT_TRUE(r.ok());
        ASSERT_TRUE(r.data());
        EXPECT_EQ(*r.data(), "slow");
    }
    // No method is disabled.
    EXPECT_TRUE(client->perform_request(http::method::post, "/post", "{}").ok());
    EXPECT_EQ(m_server.paths().back(), "/post");
}

TEST_F(http_client_test, a_request_released_before_a_worker_takes_it_up_is_not_sent)
{
    auto client = m_loop->create_http_client(m_server.url(), 30s, {}, 1);
    auto busy = client->perform_async_request(http::method::get, "/slow", collect());
    ASSERT_TRUE(m_server.wait_for_held(1));  // the one worker thread is busy
    // The request waits behind "/slow" when its only handle is dropped, so the worker has not seen
    // it yet.
    client->perform_async_request(http::method::get, "/released", collect()).reset();
    // Queued after the released request on the same single worker, so its result shows that the
    // worker has already gone past the released one.
    auto after = client->perform_async_request(http::method::get, "/after", collect());
    m_server.release();
    ASSERT_TRUE(wait_for_results(2));
    // Let anything still on its way arrive.
    m_loop->run();
    // The wait above only proves that there are at least two results; the exact size shows that
    // the released request did not call back either.
    EXPECT_EQ(m_results.size(), 2u);
    EXPECT_EQ(m_server.paths(), (std::vector<std::string>{"/slow", "/after"}));
}

TEST_F(http_client_test, an_exception_in_a_worker_task_is_logged_and_the_client_keeps_working)
{
    auto client = m_loop->create_http_client(m_server.url(), 10s, {}, 1);

    // On the caller's thread the exception reaches the caller, before
    // anything is sent.
    EXPECT_THROW(client->perform_request(static_cast<http::method>(7), "/bad"), core::exception);

    // The same bad value fails on the worker here, where no caller could catch the exception. It
    // has to come back as an ordinary failed result with the exception's text and without a
    // status.
    auto bad = client->perform_async_request(static_cast<http::method>(7), "/bad-async", collect());
    ASSERT_TRUE(wait_for_results(1));
    EXPECT_FALSE(m_results[0].ok());
    EXPECT_FALSE(m_results[0].status_code());
    ASSERT_TRUE(m_results[0].error());
    EXPECT_THAT(*m_results[0].error(), HasSubstr("Unknown enumeration value"));

    // One exception gives two records, read in the order in which they were logged: first the
    // place that caught it, from the "main" component, then the exception's own text and origin,
    // from "core".
    const std::string caught = m_collector.receive_text();
    EXPECT_THAT(caught, StartsWith("&kelvane:main /libs/core/src/impl/http/client_impl.cpp:"));
    // Matches the logged text letter for letter, so the two have to be changed together.
    EXPECT_THAT(caught, HasSubstr(" Caught exeption"));
    const std::string text = m_collector.receive_text();
    EXPECT_THAT(text, StartsWith("&kelvane:core /libs/core/src/impl/http/method.cpp:"));
    EXPECT_THAT(text, HasSubstr(" Unknown enumeration value"));

    // Uses the same client with its single worker, so success here means that the worker thread
    // survived the exception.
    auto good = client->perform_async_request(http::method::get, "/good", collect());
    ASSERT_TRUE(wait_for_results(2));
    EXPECT_TRUE(m_results[1].ok());
    EXPECT_EQ(m_server.paths(), (std::vector<std::string>{"/good"}));
}

TEST_F(http_client_test, destruction_with_requests_in_flight_delivers_nothing_afterwards)
{
    // The limit of 120 seconds is longer than the server's minute of holding, so no request can
    // end through its own time-out while the test runs.
    auto client = m_loop->create_http_client(m_server.url(), 120s, {}, 2);
    std::vector<http::client::handle::ptr> requests;
    for (int i = 0; i < 4; ++i) {
        requests.push_back(client->perform_async_request(http::method::get, "/slow", collect()));
    }
    ASSERT_TRUE(m_server.wait_for_held(2));  // two in progress, two queued

    client.reset();  // aborts the two in progress, drops the two queued
    // Gives a result that was already on its way to the loop the chance to arrive, so that the
    // empty list below means something.
    m_loop->run();
    EXPECT_TRUE(m_results.empty());
    // The handles outlive their client and stay usable, but a request cut short is not marked as
    // complete.
    for (const auto& request : requests) {
        EXPECT_FALSE(request->is_complete());
    }

    // A handle restarted after its client is gone has nobody to serve it.
    requests[0]->restart();
    m_loop->run();
    EXPECT_TRUE(m_results.empty());
    m_server.release();
    // Only the two that were in progress reached the server; neither the queued pair nor the
    // restarted request was sent.
    EXPECT_EQ(m_server.paths(), (std::vector<std::string>{"/slow", "/slow"}));
}

}  // namespace
