#include "delivery/event_storage_impl.h"

#include <algorithm>
#include <iterator>

#include "core/source_location.h"
#include "records/record_text_pool.h"

namespace orvix {

namespace {

// Enough spare nodes for a burst of confirms, a few hundred KiB at most.
constexpr std::size_t max_spare_nodes = 4096;

}  // namespace

event_storage_impl::event_storage_impl(std::size_t _max_size, libs::core::logger& _logger)
    : m_logger(_logger)
    , m_max_size(_max_size)
{
}

event_storage::connection event_storage_impl::do_on_new_event(new_event_signal::slot_type _slot)
{
    return m_new_event_signal.connect(_slot, boost::signals2::at_back);
}

bool event_storage_impl::insert(event _event)
{
    if (get_size() >= m_max_size) {
        return false;
    }

    // After every record with an equal or older timestamp: usually the back.
    auto position = m_events.end();
    while (position != m_events.begin() && std::prev(position)->timestamp > _event.timestamp) {
        --position;
    }
    m_events.insert(position, std::move(_event));

    m_new_event_signal(is_critical_level());
    return true;
}

void event_storage_impl::erase_older_than(libs::core::timestamp _timestamp)
{
    std::size_t count = 0;

    for (auto it = m_events_in_processing.begin(); it != m_events_in_processing.end();) {
        if (it->second.ev.timestamp < _timestamp) {
            m_processing_timestamps.erase(it->second.indexed);
            it = m_events_in_processing.erase(it);
            ++count;
        } else {
            ++it;
        }
    }

    while (!m_events.empty() && m_events.front().timestamp < _timestamp) {
        m_events.pop_front();
        ++count;
    }

    m_logger.debug("ts: %1%, count: %2%").short_function(CORE_LOCATION) % _timestamp % count;
}

boost::optional<const event_in_processing> event_storage_impl::take_for_processing()
{
    if (m_events.empty()) {
        return boost::none;
    }

    // After a whole turn of the counter a key may still be in processing:
    // never hand it out twice, take the next free one instead.
    while (m_events_in_processing.count(m_current_index) != 0) {
        ++m_current_index;
    }

    const id key = m_current_index;
    // Records are mostly taken in time order: the end is the place to try
    // first, which spares a walk down the tree (a late record is put in its
    // place all the same).
    timestamp_index::iterator indexed;
    if (m_spare_timestamps.empty()) {
        indexed = m_processing_timestamps.insert(m_processing_timestamps.end(), m_events.front().timestamp);
    } else {
        m_spare_timestamps.back().value() = m_events.front().timestamp;
        indexed = m_processing_timestamps.insert(m_processing_timestamps.end(), std::move(m_spare_timestamps.back()));
        m_spare_timestamps.pop_back();
    }
    processing_map::iterator inserted;
    if (m_spare_records.empty()) {
        inserted =
            m_events_in_processing.emplace(key, record_in_processing{ std::move(m_events.front()), indexed }).first;
    } else {
        processing_map::node_type& node = m_spare_records.back();
        node.key() = key;
        node.mapped().ev = std::move(m_events.front());
        node.mapped().indexed = indexed;
        inserted = m_events_in_processing.insert(std::move(node)).position;
        m_spare_records.pop_back();
    }
    m_events.pop_front();
    ++m_current_index;

    return event_in_processing{ key, inserted->second.ev };
}

event event_storage_impl::release(processing_map::iterator _found)
{
    auto timestamp_node = m_processing_timestamps.extract(_found->second.indexed);
    auto record_node = m_events_in_processing.extract(_found);
    event released = std::move(record_node.mapped().ev);
    if (m_spare_records.size() < max_spare_nodes) {
        m_spare_records.push_back(std::move(record_node));
        m_spare_timestamps.push_back(std::move(timestamp_node));
    }
    return released;
}

std::size_t event_storage_impl::erase(id _key)
{
    auto found = m_events_in_processing.find(_key);
    if (found == m_events_in_processing.end()) {
        return 0;
    }
    // Delivered: its text's memory serves a record built later.
    record_text_pool::give_back(std::move(release(found).value));
    return 1;
}

bool event_storage_impl::return_to_unsent(id _key)
{
    auto found = m_events_in_processing.find(_key);
    if (found == m_events_in_processing.end()) {
        return false;
    }

    event returned = release(found);
    // Returned records are usually among the oldest: search from the front.
    auto position = m_events.begin();
    while (position != m_events.end() && position->timestamp <= returned.timestamp) {
        ++position;
    }
    m_events.insert(position, std::move(returned));
    return true;
}

std::size_t event_storage_impl::get_processing_size() const
{
    return m_events_in_processing.size();
}

bool event_storage_impl::is_critical_level() const
{
    return static_cast<double>(get_size()) > 0.9 * static_cast<double>(m_max_size);
}

void event_storage_impl::clear()
{
    m_events.clear();
    m_events_in_processing.clear();
    m_processing_timestamps.clear();
    m_spare_records.clear();
    m_spare_timestamps.clear();
}

boost::optional<const event&> event_storage_impl::get_oldest_unsent()
{
    if (m_events.empty()) {
        return boost::none;
    }
    return m_events.front();
}

boost::optional<const event&> event_storage_impl::get_newest_unsent()
{
    if (m_events.empty()) {
        return boost::none;
    }
    return m_events.back();
}

boost::optional<const event&> event_storage_impl::get_newest_unsent_until(libs::core::timestamp _bound)
{
    // The queue is in timestamp order: the records after the bound are at its
    // back, found by a binary search.
    const auto after = std::upper_bound(m_events.begin(), m_events.end(), _bound,
                                        [](const libs::core::timestamp& _t, const event& _e) { return _t < _e.timestamp; });
    if (after == m_events.begin()) {
        return boost::none;
    }
    return *std::prev(after);
}

boost::optional<libs::core::timestamp> event_storage_impl::get_oldest_pending() const
{
    boost::optional<libs::core::timestamp> oldest;
    if (!m_events.empty()) {
        oldest = m_events.front().timestamp;
    }
    if (!m_processing_timestamps.empty() && (!oldest || *m_processing_timestamps.begin() < *oldest)) {
        oldest = *m_processing_timestamps.begin();
    }
    return oldest;
}

const event* event_storage_impl::find_in_processing(id _key) const
{
    const auto found = m_events_in_processing.find(_key);
    return found == m_events_in_processing.end() ? nullptr : &found->second.ev;
}

std::size_t event_storage_impl::get_size() const
{
    return m_events.size() + m_events_in_processing.size();
}

std::size_t event_storage_impl::get_max_size() const
{
    return m_max_size;
}

}  // namespace orvix
