#pragma once

#include <cstddef>
#include <deque>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/logger.h"
#include "delivery/event_storage.h"

namespace orvix {

class event_storage_impl : public event_storage
{
public:
    event_storage_impl(std::size_t _max_size, libs::core::logger& _logger);

    connection do_on_new_event(new_event_signal::slot_type _slot) override;
    bool insert(event _event) override;
    void erase_older_than(libs::core::timestamp _timestamp) override;
    boost::optional<const event_in_processing> take_for_processing() override;
    std::size_t erase(id _key) override;
    bool return_to_unsent(id _key) override;
    std::size_t get_processing_size() const override;
    bool is_critical_level() const override;
    void clear() override;
    boost::optional<const event&> get_oldest_unsent() override;
    boost::optional<const event&> get_newest_unsent() override;
    boost::optional<const event&> get_newest_unsent_until(libs::core::timestamp _bound) override;
    boost::optional<libs::core::timestamp> get_oldest_pending() const override;
    std::size_t get_size() const override;
    std::size_t get_max_size() const override;

protected:
    // Sets the key that the next take hands out (tests start it near the wrap).
    void set_next_key(id _key) { m_current_index = _key; }
    // The storage's own copy of the record in processing under the key; null
    // for a key that is not in processing.
    const event* find_in_processing(id _key) const;

private:
    // The timestamps of the records in processing, ordered, so that the
    // oldest pending record is found without a scan (many thousands may be
    // in processing while their delivery reports are outstanding).
    using timestamp_index = std::multiset<libs::core::timestamp>;

    struct record_in_processing
    {
        event ev;
        timestamp_index::iterator indexed;
    };

    using processing_map = std::unordered_map<id, record_in_processing>;

    // Takes the record in processing out of both indexes; its nodes are kept
    // for the next takes.
    event release(processing_map::iterator _found);

    libs::core::logger& m_logger;
    new_event_signal m_new_event_signal;
    std::deque<event> m_events;
    processing_map m_events_in_processing;
    timestamp_index m_processing_timestamps;
    // Nodes of released records, reused by the next takes: every record on
    // the live road is taken and released once, and confirms come in bursts
    // of hundreds that would otherwise go through the allocator one by one.
    std::vector<processing_map::node_type> m_spare_records;
    std::vector<timestamp_index::node_type> m_spare_timestamps;
    id m_current_index = 0;
    const std::size_t m_max_size;
};

}  // namespace orvix
