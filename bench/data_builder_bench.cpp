// The data builder's cost per bus message: the position the end-to-end
// benchmark's publisher sends, and a proximity event, over a small site
// context loaded through the real synchronizer from in-process lists.
#include <string>

#include <benchmark/benchmark.h>

#include "context/writable_context.h"
#include "context_utils/object_info.h"
#include "core/timestamp.h"
#include "records/data_builder_impl.h"
#include "support/site.h"

namespace {

namespace context_utils = orvix::libs::context_utils;
using kelvane_fuzz::list_body;
using kelvane_fuzz::site_environment;

// Ties a synchronizer, a context and a data builder together for the benchmarks below. The builder
// is constructed on the context while that is still empty; the constructor body then fills the
// context with the two collections the synchronizer makes.
struct environment
{
    environment()
        : m_builder(m_context, kelvane_fuzz::quiet_logger())
    {
        // The site is one shared instance, so the bodies set here replace what its lists held for
        // these two endpoints. They are set before the synchronizer is created, so that it finds
        // them whenever it loads.
        site_environment& site = site_environment::instance();
        // A fragment without braces or commas: the pieces around it supply them, giving
        // {"uid":"tk-bench","updated_at":"...","project_uid":"proj-bench",...}.
        const std::string updated = R"("updated_at":"2024-05-01T12:00:00.000Z")";
        // tk-bench is the tk_uid of the position message; no message here names tk-other.
        site.m_lists.set_body(context_utils::object_infos::trackable_object.m_rest_endpoint,
                              list_body(context_utils::object_infos::trackable_object,
                                        R"({"uid":"tk-bench",)" + updated
                                            + R"(,"project_uid":"proj-bench","company_uid":"comp-bench"},)"
                                            R"({"uid":"tk-other",)" + updated
                                            + R"(,"project_uid":"proj-other","company_uid":"comp-other"})"));
        site.m_lists.set_body(context_utils::object_infos::sublocation.m_rest_endpoint,
                              list_body(context_utils::object_infos::sublocation,
                                        R"({"uid":"sl-bench",)" + updated
                                            + R"(,"project_uid":"proj-sl","company_uid":"comp-sl"})"));
        m_synchronizer = site.create_synchronizer();
        m_context.set_trackable_objects(m_synchronizer->make_trackable_objects());
        m_context.set_sublocations(m_synchronizer->make_sublocations());
    }

    // The order of these members matters: m_builder is initialized from m_context, so the context
    // must be declared before it. Destruction runs in reverse, with the synchronizer last.
    context_utils::context_synchronizer::ptr m_synchronizer;
    orvix::context::writable_context m_context;
    orvix::data_builder_impl m_builder;
};

environment& bench_environment()
{
    // Built on the first call and shared by later ones. It is never deleted, so no destructor of
    // it runs at exit, when other statics may already be gone.
    static environment* const made = new environment();
    return *made;
}

// The message of bench/bus_publisher.cpp, without its "$pos " topic.
std::string position_message(long _sequence)
{
    // The sequence number only ends up in the mac: 123456 gives "run-123456".
    return R"({"tk_uid":"tk-bench","ts":"2024-05-01T12:34:56.789Z","data":{"x":1520,"y":-340,"z":120,)"
           R"("sl_uid":"sl-bench","mac":"run-)"
           + std::to_string(_sequence) + R"(","type":"uwb","er":12,"slvr_mode":"2d","inactive":false,"fom":87}})";
}

// None of its uids (o-1, c1, p1) is in the lists loaded above.
const std::string event_message =
    R"({"type":"pws","obj_uid":"o-1","obj_name":"Kran Nord","mac_address":"aa:bb:cc:dd:ee:ff","project_uid":"p1",)"
    R"("ts":"2024-05-01T12:00:00.250Z","created_at":"2024-05-01T12:00:03.000Z","data":{"contact_uid":"c1",)"
    R"("contact_name":"Stapler 7","contact_mac":"11:22:33:44:55:66","minimal_distance":150,"severity_level":2,)"
    R"("duration":30}})";

void position_from_bus(benchmark::State& _state)
{
    // Fetched before the loop, so that building the environment on first use is not timed.
    const orvix::data_builder& builder = bench_environment().m_builder;
    const std::string message = position_message(123456);
    for (auto _ : _state) {
        benchmark::DoNotOptimize(builder.process_pos_from_zmq(message));
    }
    // One message per iteration, so the items rate is messages per second.
    _state.SetItemsProcessed(_state.iterations());
}
BENCHMARK(position_from_bus);

// The same work as the connector splits it: read into a reused draft (on the
// bus thread there), then finished with the context's uids (on the main loop).
void position_read_into_a_draft(benchmark::State& _state)
{
    const orvix::data_builder& builder = bench_environment().m_builder;
    const std::string message = position_message(123456);
    // Declared outside the loop: inside it, each iteration would also pay for constructing and
    // destroying a draft.
    orvix::record_draft draft;
    for (auto _ : _state) {
        benchmark::DoNotOptimize(builder.process_pos_from_zmq(message, draft));
    }
    _state.SetItemsProcessed(_state.iterations());
}
BENCHMARK(position_read_into_a_draft);

void position_draft_finished(benchmark::State& _state)
{
    const orvix::data_builder& builder = bench_environment().m_builder;
    orvix::record_draft draft;
    // Filled once, untimed. SkipWithError does not leave the function, hence the return; without
    // it the loop would time finishing a draft that was not taken.
    if (!builder.process_pos_from_zmq(position_message(123456), draft)) {
        _state.SkipWithError("the position was not taken");
        return;
    }
    for (auto _ : _state) {
        // A position's draft is only read by finishing it.
        benchmark::DoNotOptimize(builder.finish_pos_from_zmq(draft));
    }
    _state.SetItemsProcessed(_state.iterations());
}
BENCHMARK(position_draft_finished);

void event_from_bus(benchmark::State& _state)
{
    const orvix::data_builder& builder = bench_environment().m_builder;
    for (auto _ : _state) {
        benchmark::DoNotOptimize(builder.process_event_from_zmq(event_message));
    }
    _state.SetItemsProcessed(_state.iterations());
}
BENCHMARK(event_from_bus);

// The time of a position message alone.
void time_of_a_message(benchmark::State& _state)
{
    // The same text as the position message's ts, so this result can be set against
    // position_from_bus to see the share of time parsing.
    const std::string text = "2024-05-01T12:34:56.789Z";
    for (auto _ : _state) {
        benchmark::DoNotOptimize(orvix::libs::core::timestamp::try_parse(text));
    }
    _state.SetItemsProcessed(_state.iterations());
}
BENCHMARK(time_of_a_message);

}  // namespace

BENCHMARK_MAIN();
