/*
 * Sets up a logger, a collector that receives its lines, a core and an events loop, so that tests
 * can run a Kafka provider and look at what it reports. Events come from take(), and the callbacks
 * hooked up in make_provider() append each outcome to one mutex-guarded list. wait_for_reports()
 * runs the loop until that list is long enough.
 */
#include "support/kafka_provider_harness.h"

#include <regex>
#include <stdexcept>
#include <utility>

#include "support/kafka_test_support.h"
#include "support/loop_runner.h"

namespace kafka_test {

provider_harness::provider_harness()
{
    m_logger.connect(m_collector.endpoint());
    const std::string connected = kelvane_test::log_collector::strip_date(m_collector.receive());
    // Reading the connection line here also keeps it out of the first log_lines() result.
    if (connected != "&kelvane:main Connected to socket") {
        throw std::runtime_error("the logger did not reach the collector: " + connected);
    }
    m_core = orvix::libs::core::core::create(m_logger);
    m_loop = m_core->create_events_loop("main loop");
}

provider_harness::~provider_harness() = default;

std::unique_ptr<orvix::kafka_provider_impl> provider_harness::make_provider(
    const std::map<std::string, std::string>& _properties, const std::string& _topic)
{
    auto provider = std::make_unique<orvix::kafka_provider_impl>(_properties, _topic, *m_loop, m_logger);
    // The callbacks capture this, so the harness must outlive any provider that can still call
    // them.
    provider->do_on_confirm([this](orvix::event_in_processing _event) { record(true, false, _event); });
    provider->do_on_error([this](orvix::event_in_processing _event) { record(false, false, _event); });
    provider->do_on_drop([this](orvix::event_in_processing _event) { record(false, true, _event); });
    return provider;
}

orvix::event_in_processing provider_harness::take(std::string _value)
{
    // The counter gives successive events timestamps one millisecond apart.
    const orvix::libs::core::timestamp time{std::chrono::milliseconds(m_next_time++)};
    if (!m_storage.insert(orvix::event{time, std::move(_value)})) {
        throw std::runtime_error("the test's storage is full");
    }
    auto taken = m_storage.take_for_processing();
    if (!taken) {
        throw std::runtime_error("nothing to take from the test's storage");
    }
    return *taken;
}

bool provider_harness::wait_for_reports(std::size_t _count, std::chrono::milliseconds _timeout)
{
    // The count is a minimum over all reports gathered so far, including those of earlier
    // providers.
    return kelvane_test::run_until(m_loop->get_io_context(), [&]() { return reports().size() >= _count; }, _timeout);
}

std::vector<provider_harness::report> provider_harness::reports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

std::vector<std::string> provider_harness::log_lines()
{
    // A fresh number per call keeps one call's marker distinct from the last.
    const std::string marker = "end of lines " + std::to_string(++m_markers);
    m_logger.info("%1%") % marker;
    // Source line numbers are dropped, so "/src/delivery/kafka_provider_impl.cpp:42 " becomes
    // "@provider " wherever the logging statement moves.
    static const std::regex provider_location("/src/delivery/kafka_provider_impl\\.cpp:[0-9]+ ");
    std::vector<std::string> lines;
    for (const auto& line : m_collector.receive_until(marker)) {
        lines.push_back(std::regex_replace(line, provider_location, "@provider "));
    }
    return lines;
}

void provider_harness::record(bool _confirmed, bool _dropped, orvix::event_in_processing _event)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The thread id is that of the callback's caller.
    m_reports.push_back({_confirmed, _dropped, _event.key, &_event.ev, std::this_thread::get_id()});
}

}  // namespace kafka_test
