/*
 * Runs two data providers, one for positions and one for events, through the same test: messages
 * go in as text, and the test looks at which records reach a storage with room for two. Each
 * message takes two steps, a read that fills a draft and a finish that turns the draft into a
 * record, and each step has its own recording builder. The call lists of the two builders show
 * which step ran where, and the record text carries the kind of operation used. The parameter
 * supplies the provider's factory and the kind expected from it.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "core/timers.h"
#include "records/data_builder.h"
#include "delivery/event_storage_impl.h"
#include "bus/zmq_data_provider_events_impl.h"
#include "bus/zmq_data_provider_positions_impl.h"

namespace {

using orvix::event;
using orvix::libs::core::timestamp;

// A builder that builds a record of the message's text, except for the text
// "reject"; it remembers which operation was asked.
class recording_builder : public orvix::data_builder
{
public:
    // The one-step overloads log the kind, not "finish", so a provider that called them on the
    // finishing builder would fail the comparison of its call list.
    boost::optional<event> process_pos_from_zmq(boost::string_view _message) const override
    {
        return build("pos", _message);
    }
    boost::optional<event> process_pos_from_db(const db_pos&) const override { return boost::none; }
    boost::optional<event> process_event_from_zmq(boost::string_view _message) const override
    {
        return build("event", _message);
    }
    boost::optional<event> process_event_from_db(const db_event&) const override { return boost::none; }
    bool process_pos_from_zmq(boost::string_view _message, orvix::record_draft& _draft) const override
    {
        return draft("pos", _message, _draft);
    }
    boost::optional<event> finish_pos_from_zmq(orvix::record_draft& _draft) const override
    {
        return finish(_draft);
    }
    bool process_event_from_zmq(boost::string_view _message, orvix::record_draft& _draft) const override
    {
        return draft("event", _message, _draft);
    }
    boost::optional<event> finish_event_from_zmq(orvix::record_draft& _draft) const override
    {
        return finish(_draft);
    }

    // Mutable because the overridden operations are const yet have to log themselves.
    mutable std::vector<std::string> m_calls;

private:
    // A draft of the record that build would give; the text "late-reject" is
    // read, but gives no record when it is finished.
    bool draft(const std::string& _kind, boost::string_view _message, orvix::record_draft& _draft) const
    {
        // Going through build logs the kind even for "reject", so a refused message still counts
        // as a read.
        auto built = build(_kind, _message);
        if (!built) {
            return false;
        }
        _draft.timestamp = built->timestamp;
        _draft.text = std::move(built->value);
        return true;
    }

    boost::optional<event> finish(orvix::record_draft& _draft) const
    {
        // Logged before the check below, so a draft refused here still counts as a finish call.
        m_calls.push_back("finish");
        // A search, not an equality test, because the text already has its kind in front, as in
        // "pos:late-reject".
        if (_draft.text.find("late-reject") != std::string::npos) {
            return boost::none;
        }
        return event{ _draft.timestamp, std::move(_draft.text) };
    }

    boost::optional<event> build(const std::string& _kind, boost::string_view _message) const
    {
        m_calls.push_back(_kind);
        if (_message == "reject") {
            return boost::none;
        }
        // The call is logged first, so the size is at least 1: the first build gets 1001 ms, the
        // second 1002 ms, and no two records of one builder share a stamp.
        const auto at = timestamp(std::chrono::milliseconds(1000 + static_cast<int>(m_calls.size())));
        return event{ at, _kind + ":" + _message.to_string() };
    }
};

// One row of the parameter table. It holds a factory rather than a provider because the storage,
// builders and timers belong to the fixture, which is made anew for each test.
struct provider_case
{
    // Also becomes the test's name suffix, so it must be unique in the table and hold only
    // characters GoogleTest accepts in names.
    const char* name;
    std::string kind;
    std::function<orvix::zmq_data_provider::ptr(orvix::event_storage&, const orvix::data_builder&,
                                                const orvix::data_builder&, orvix::libs::core::logger&,
                                                orvix::libs::core::timers_manager&)>
        make;
};

// Printed by its name, so the test's listing does not change from run to run.
void PrintTo(const provider_case& _case, std::ostream* _os)
{
    *_os << _case.name;
}

class zmq_data_provider_test : public ::testing::TestWithParam<provider_case>
{
protected:
    // Declaration order matters: the core is created from the logger and the loop from the core,
    // and destruction runs the other way round.
    orvix::libs::core::logger m_logger{ "kelvane_test", "main" };
    orvix::libs::core::core::ptr m_core = orvix::libs::core::core::create(m_logger);
    orvix::libs::core::events_loop::ptr m_loop = m_core->create_events_loop("main loop");
    recording_builder m_builder;
    // Reads the messages (on the bus thread, in the connector).
    recording_builder m_reading_builder;
    // Room for two records.
    orvix::event_storage_impl m_storage{ 2, m_logger };
};

// A message through both steps, as the bus reader hands it over.
void deliver(orvix::zmq_data_provider& _provider, boost::string_view _message)
{
    orvix::record_draft draft;
    // A message refused at reading never reaches the second step, so "reject" leaves no "finish"
    // in the other builder's list.
    if (_provider.read_message(_message, draft)) {
        _provider.on_message(draft);
    }
}

TEST_P(zmq_data_provider_test, queues_built_records_and_drops_the_rest)
{
    auto provider = GetParam().make(m_storage, m_builder, m_reading_builder, m_logger, m_loop->get_timers());
    const std::string kind = GetParam().kind;

    deliver(*provider, "{\"a\":1}");
    deliver(*provider, "reject");
    deliver(*provider, "late-reject");
    // Only the first of the three is stored: "reject" falls at the read and "late-reject" at the
    // finish.
    EXPECT_EQ(m_storage.get_size(), 1u);

    deliver(*provider, "{\"b\":2}");
    // The storage is full: the record is dropped, nothing is thrown.
    EXPECT_NO_THROW(deliver(*provider, "{\"c\":3}"));
    EXPECT_EQ(m_storage.get_size(), 2u);
    // All five messages were read, each once, and by the reading builder alone.
    EXPECT_EQ(m_reading_builder.m_calls, std::vector<std::string>(5, kind));
    // Four finishes for five messages: only "reject" is absent. The record that found the storage
    // full had been finished before it was dropped.
    EXPECT_EQ(m_builder.m_calls, std::vector<std::string>(4, "finish"));

    // Records come out in the order they went in, and the two that were stored first survive the
    // overflow.
    auto first = m_storage.take_for_processing();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ev.value, kind + ":{\"a\":1}");
    auto second = m_storage.take_for_processing();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->ev.value, kind + ":{\"b\":2}");
}

INSTANTIATE_TEST_SUITE_P(
    providers, zmq_data_provider_test,
    ::testing::Values(
        provider_case{ "positions", "pos",
                       [](orvix::event_storage& _storage, const orvix::data_builder& _builder,
                          const orvix::data_builder& _reading, orvix::libs::core::logger& _logger,
                          orvix::libs::core::timers_manager& _timers)
                           -> orvix::zmq_data_provider::ptr {
                           // Both builders have the same type, so the compiler would not notice a
                           // swap: the finishing one goes first, the reading one second.
                           return std::make_unique<orvix::zmq_data_provider_positions_impl>(
                               _storage, _builder, _reading, _logger, _timers, std::chrono::milliseconds(2000));
                       } },
        provider_case{ "events", "event",
                       [](orvix::event_storage& _storage, const orvix::data_builder& _builder,
                          const orvix::data_builder& _reading, orvix::libs::core::logger& _logger,
                          orvix::libs::core::timers_manager& _timers)
                           -> orvix::zmq_data_provider::ptr {
                           return std::make_unique<orvix::zmq_data_provider_events_impl>(
                               _storage, _builder, _reading, _logger, _timers, std::chrono::milliseconds(2000));
                       } }),
    [](const ::testing::TestParamInfo<provider_case>& _info) { return std::string(_info.param.name); });

}  // namespace
