/*
 * Collects the paging times of one query page and decides from them which records are delivered
 * now and where the next query starts. The tail must have seen the whole page before
 * apply_page_rule reads it.
 */
#include "recovery/db_reader_page.h"

#include <utility>

namespace orvix {

void db_page_tail::add_row(libs::core::timestamp _ts)
{
    ++m_row_count;
    if (!m_last) {
        m_last = _ts;
        return;
    }
    if (_ts > *m_last) {
        m_before_last = m_last;
        m_last = _ts;
    } else if (_ts < *m_last && (!m_before_last || _ts > *m_before_last)) {
        m_before_last = _ts;
    }
}

db_page_result apply_page_rule(db_reader::result _records, const db_reader::request_details& _request,
                               const db_page_tail& _tail, std::size_t _limit,
                               const libs::core::component_logger& _logger)
{
    if (_tail.get_row_count() < _limit || !_tail.get_last()) {
        return db_page_result{std::move(_records), boost::none};
    }
    if (!_tail.get_before_last()) {
        const libs::core::timestamp last = *_tail.get_last();
        _logger.warning("a full page of %1% rows all at %2%: further rows of that instant are not read")
            % _tail.get_row_count() % last.to_iso_8601(true, 'T', true);
        return db_page_result{std::move(_records), db_reader::request_details{last, _request.to, false}};
    }
    // With a limit of 4 and rows at 1, 2, 3 and 3 s, the boundary is 2: both records at 3 are
    // dropped, and the next page, asking for times after 2, reads them again together.
    const libs::core::timestamp boundary = *_tail.get_before_last();
    while (!_records.empty() && _records.back().timestamp > boundary) {
        _records.pop_back();
    }
    return db_page_result{std::move(_records), db_reader::request_details{boundary, _request.to, false}};
}

}  // namespace orvix
