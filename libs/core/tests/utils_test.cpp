/*
 * Checks small in-process helpers: map lookup that yields an optional reference, unwrapping of an
 * optional with an exception that carries the caller's location, and two guards that act on
 * destruction. The tests share no state. The guard tests add different amounts to one counter, so
 * its total tells which callables ran and how often.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/optional.hpp>
#include <boost/signals2.hpp>
#include <boost/utility/string_view.hpp>

#include "core/exception.h"
#include "core/scope_guard.h"
#include "core/signals.h"
#include "core/utils.h"

namespace core = orvix::libs::core;

TEST(lookup, gives_a_reference_to_the_stored_value_or_none)
{
    std::map<std::string, int> map{{"a", 1}};
    EXPECT_FALSE(core::lookup(map, std::string("b")));

    auto found = core::lookup(map, std::string("a"));
    ASSERT_TRUE(found);
    // Equal addresses show that no copy was made; the write that follows must therefore appear in
    // the map.
    EXPECT_EQ(&*found, &map.at("a"));
    *found = 5;
    EXPECT_EQ(map.at("a"), 5);

    const auto& const_map = map;
    auto const_found = core::lookup(const_map, std::string("a"));
    // The constness of the map carries over to the value, checked at compile time.
    static_assert(std::is_same<decltype(const_found), boost::optional<const int&>>::value, "const map, const value");
    EXPECT_EQ(&*const_found, &map.at("a"));
}

TEST(lookup, by_string_view_with_a_transparent_comparator)
{
    // std::less<> is transparent, so the map can be searched with a string_view without building a
    // std::string.
    std::map<std::string, std::string, std::less<>> map{{"uid-1", "x"}};
    const std::string storage = "uid-1 and more";
    // Views only the first five characters, "uid-1". A lookup that ignored the view's length would
    // search for "uid-1 and more" and find nothing.
    const boost::string_view key(storage.data(), 5);
    auto found = core::lookup(map, key);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, "x");
    EXPECT_FALSE(core::lookup(map, boost::string_view("uid-2")));
}

TEST(unwrap, value_or_exception_at_the_callers_location)
{
    boost::optional<std::string> filled(std::string("value"));
    std::string& reference = core::unwrap(filled, CORE_LOCATION);
    EXPECT_EQ(&reference, &*filled);

    // A temporary optional gives up its value by move; a unique_ptr could not be copied out.
    auto owned = core::unwrap(boost::optional<std::unique_ptr<int>>(std::make_unique<int>(3)), CORE_LOCATION);
    EXPECT_EQ(*owned, 3);

    boost::optional<int> empty;
    // Kept in a variable so that its line can be compared with the one in the exception, which is
    // this line and not that of the unwrap call.
    const auto location = CORE_LOCATION;
    try {
        core::unwrap(empty, location);
        FAIL();
    } catch (const core::exception& e) {
        EXPECT_EQ(e.get_string_error(), "Optional value is empty");
        EXPECT_EQ(e.get_source_location().line(), location.line());
        EXPECT_EQ(e.get_source_location().short_file(), "/libs/core/tests/utils_test.cpp");
    }
    EXPECT_THROW(core::unwrap(boost::optional<int>(), CORE_LOCATION), core::exception);
}

TEST(scope_guard, runs_once_when_destroyed)
{
    int calls = 0;
    {
        core::scope_guard guard = core::execute_on_scope_exit([&calls] { ++calls; });
        EXPECT_EQ(calls, 0);
        core::scope_guard moved = std::move(guard);
        guard.reset();  // the moved-from guard owns nothing
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(calls, 1);

    // Guards of different callables share one type.
    std::vector<core::scope_guard> guards;
    const std::function<void()> named = [&calls] { calls += 10; };
    guards.push_back(core::execute_on_scope_exit(named));
    // Growing the vector may move the first guard, which must not run its callable.
    guards.push_back(core::execute_on_scope_exit([&calls] { calls += 100; }));
    guards.clear();
    // 1 from before, plus 10 and 100, each once.
    EXPECT_EQ(calls, 111);
}

TEST(scoped_connection, disconnects_when_destroyed)
{
    boost::signals2::signal<void()> signal;
    int calls = 0;
    {
        core::scoped_connection connection = signal.connect([&calls] { ++calls; });
        signal();
        EXPECT_EQ(calls, 1);
        // The move hands over the connection without a break: the slot is called again, and it
        // ends with moved, not with the emptied source.
        core::scoped_connection moved(std::move(connection));
        signal();
        EXPECT_EQ(calls, 2);
    }
    signal();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(signal.num_slots(), 0u);

    {
        core::scoped_connection member;  // holds nothing, disconnects nothing
        member = signal.connect([&calls] { calls += 10; });
        signal();
        EXPECT_EQ(calls, 12);
        member = signal.connect([&calls] { calls += 100; });  // replacing disconnects the first
        signal();
        // 12 + 100. With the first slot still connected it would be 122.
        EXPECT_EQ(calls, 112);
    }
    signal();
    EXPECT_EQ(calls, 112);
    static_assert(!std::is_copy_constructible<core::scoped_connection>::value, "not copyable");
}
