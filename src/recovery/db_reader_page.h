#pragma once

#include <cstddef>

#include <boost/optional.hpp>

#include "core/logger.h"
#include "core/timestamp.h"
#include "recovery/db_reader.h"

namespace orvix {

// What the page rule needs to know of one page beyond its records: how many
// rows the query returned (rows that were skipped or rejected included) and
// the paging times at the page's end. Filled on the worker thread, row by row
// in the query's order.
class db_page_tail
{
public:
    void add_row(libs::core::timestamp _ts);
    // A row whose paging time cannot be read: it counts towards a full page
    // but names no instant.
    void add_unreadable_row() { ++m_row_count; }

    std::size_t get_row_count() const { return m_row_count; }
    // The time of the last row; none for an empty page.
    const boost::optional<libs::core::timestamp>& get_last() const { return m_last; }
    // The latest time of the page earlier than the last row's; none when every
    // row carries the last row's time.
    const boost::optional<libs::core::timestamp>& get_before_last() const { return m_before_last; }

private:
    std::size_t m_row_count = 0;
    boost::optional<libs::core::timestamp> m_last;
    boost::optional<libs::core::timestamp> m_before_last;
};

// The records of a page to deliver and the next page to ask for (none when
// the range is exhausted).
struct db_page_result
{
    db_reader::result data;
    boost::optional<db_reader::request_details> next_request;
};

// The page rule of the readers. A page for which the query returned fewer rows
// than the limit is the last of its range. Of a full page, the records of its
// last instant are left for the next page, which starts (exclusively) at the
// page's latest earlier instant: none is lost at a page boundary and none is
// delivered twice. The records must be those built from the page's rows, in
// row order, each with its row's paging time.
//
// A full page whose rows all share one instant is delivered whole, and the
// next page starts after that instant; rows of that instant beyond the limit
// cannot be read, which is logged as a warning.
db_page_result apply_page_rule(db_reader::result _records, const db_reader::request_details& _request,
                               const db_page_tail& _tail, std::size_t _limit,
                               const libs::core::component_logger& _logger);

}  // namespace orvix
