/*
 * Reads one page of position rows on the worker's thread and delivers it as records on the main
 * loop. start_reading posts the job; get_positions builds and runs the query, decodes the rows and
 * notes each readable paging time in the tail. Rows and tail then travel to read_done, where the
 * data builder turns rows into records and the page rule trims them and names the next request. A
 * failed query travels the same way as an empty optional and ends in the fail signal.
 */
#include "recovery/db_reader_positions_impl.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <boost/format.hpp>

#include "core/source_location.h"
#include "mariadb_client/connection.h"
#include "mariadb_client/result_set.h"

namespace orvix {

namespace {

// %1% and %2% are the bounds as SQL literals, %3% the limit, %4% the lower
// bound's comparison.
constexpr const char* positions_query = R"(
            SELECT
                x, y, z, ts, area_uid, type, mac_address as mac, trackable_uid, project_uid,
                slvr_mode, inactive, fom
            FROM positions_raw
            WHERE
                ts %4% %1% and ts < %2%
            ORDER BY ts
            LIMIT %3%
            ;
        )";

}  // namespace

// m_limit serves both as the LIMIT of the query and as the row count that apply_page_rule takes
// for a full page, so the two uses must stay the same number.
db_reader_positions_impl::db_reader_positions_impl(const std::string& _host, const std::string& _user,
                                                   const std::string& _password, const std::string& _schema,
                                                   unsigned int _port, libs::core::logger& _logger,
                                                   libs::core::events_loop& _main_events_loop,
                                                   libs::core::core& _core, data_builder& _data_builder)
    : m_limit(10000)
    , m_data_builder(_data_builder)
    , m_logger(_logger)
    , m_db_reader_worker(_host, _user, _password, _schema, _port, _logger, _main_events_loop, _core)
{
}

bool db_reader_positions_impl::start_reading(request_details _request)
{
    const auto scope = m_logger.enter_function_short(CORE_LOCATION, "");
    return m_db_reader_worker.run_in_worker_thread([this, _request]() {
        db_page_tail tail;
        // get_positions turns a std::exception into an empty optional, so a failed query still
        // reaches the hand-back below. It also fills the tail, which is why the closure that
        // copies the tail is made afterwards.
        positions rows = get_positions(_request, tail);
        m_db_reader_worker.run_in_main_thread(
            [this, _request, tail, rows = std::move(rows)]() { read_done(rows, tail, _request); });
    });
}

bool db_reader_positions_impl::is_reading() const
{
    return m_db_reader_worker.is_busy();
}

std::size_t db_reader_positions_impl::get_limit() const
{
    return m_limit;
}

db_reader::connection db_reader_positions_impl::do_on_request_result(request_result_signal::slot_type _slot)
{
    return m_db_reader_worker.do_on_request_result(_slot);
}

db_reader::connection db_reader_positions_impl::do_on_request_fail(request_fail_signal::slot_type _slot)
{
    return m_db_reader_worker.do_on_request_fail(_slot);
}

// A range from 12:00:00 to 13:00:00 gives ts >= '... 12:00:00.000' and ts < '... 13:00:00.000'
// when its start is inclusive. The follow-up requests of apply_page_rule have an exclusive start
// and get ts > instead, so the rows at the boundary are not read twice.
std::string db_reader_positions_impl::build_query(mariadb_client::connection& _db,
                                                  const request_details& _request) const
{
    // The bounds go into the text as quoted literals only.
    return (boost::format(positions_query) % db_reader_worker::to_sql_bound(_db, _request.from)
            % db_reader_worker::to_sql_bound(_db, _request.to) % m_limit
            % (_request.from_is_inclusive ? ">=" : ">"))
        .str();
}

db_reader_positions_impl::positions db_reader_positions_impl::get_positions(const request_details& _request,
                                                                            db_page_tail& _tail)
{
    try {
        mariadb_client::connection& db = m_db_reader_worker.get_db();
        const std::string query = build_query(db, _request);
        const mariadb_client::result_set::ptr rows = db.query(query);
        std::vector<data_builder::db_pos> decoded;
        decoded.reserve(static_cast<std::size_t>(rows->row_count()));
        while (rows->next()) {
            // The server's default mode stores dates with a zero month or day,
            // which name no instant, and the bounds do not exclude them: such
            // a row is skipped with an error, as it would fail every retry of
            // the page.
            std::string unreadable;
            const auto ts_value = rows->try_get_date_time("ts", &unreadable);
            if (!ts_value) {
                _tail.add_unreadable_row();
                m_logger.error("Skipped a positions row whose ts cannot be read: ts '%1%', mac '%2%', "
                               "trackable_uid '%3%'")
                    % unreadable % rows->get_string("mac") % rows->get_string("trackable_uid");
                continue;
            }
            const libs::core::timestamp ts = db_reader_worker::to_timestamp(*ts_value);
            // Noted before the NULL checks, since the tail counts the rows of the query and not
            // the usable ones. If one row out of 10000 were left uncounted, 9999 would look like a
            // short page and the rest of the range would not be requested.
            _tail.add_row(ts);
            // These columns are required; type, slvr_mode, inactive and fom may be NULL and then
            // leave the field of row as db_pos sets it up.
            if (rows->is_null("x") || rows->is_null("y") || rows->is_null("z") || rows->is_null("area_uid")
                || rows->is_null("mac") || rows->is_null("project_uid")) {
                continue;
            }
            data_builder::db_pos row;
            row.trackable_uid = rows->get_string("trackable_uid");
            row.x = rows->get_signed32("x");
            row.y = rows->get_signed32("y");
            row.z = rows->get_signed32("z");
            row.ts = ts;
            row.area_uid = rows->get_string("area_uid");
            if (!rows->is_null("type")) {
                row.type = rows->get_string("type");
            }
            row.mac = rows->get_string("mac");
            row.project_uid = rows->get_string("project_uid");
            if (!rows->is_null("slvr_mode")) {
                row.slvr_mode = rows->get_string("slvr_mode");
            }
            if (!rows->is_null("inactive")) {
                row.inactive = rows->get_signed8("inactive") != 0;
            }
            // A stored -1 ends up as 4294967295, while 300 stays 300.
            if (!rows->is_null("fom")) {
                // A negative figure wraps around, as the column's 16 bits are
                // taken for unsigned 32 bits.
                row.fom = static_cast<unsigned int>(static_cast<int>(rows->get_signed16("fom")));
            }
            decoded.push_back(std::move(row));
        }
        // A query without rows returns an engaged optional with an empty vector, which read_done
        // treats as a success; the empty optional below is kept for failures.
        return decoded;
    } catch (const std::exception&) {
        m_logger.log_exception(CORE_LOCATION);
        return boost::none;
    }
}

void db_reader_positions_impl::read_done(const positions& _positions, const db_page_tail& _tail,
                                         const request_details& _request)
{
    const auto scope = m_logger.enter_scope(CORE_LOCATION, "read_done");
    m_logger.debug("has data: %1%") % (_positions ? 1 : 0);
    if (!_positions) {
        m_db_reader_worker.send_fail();
        return;
    }
    m_logger.debug("size: %1%") % _positions->size();
    // The builder may leave rows out, so the number of records says nothing about a full page; the
    // rule takes that from the tail. It does rely on the records keeping the row order, as it
    // trims them from the back.
    result_with_next_request page = remove_last_timestamp(process_in_data_builder(_positions), _request, _tail);
    m_db_reader_worker.send_result(std::move(page.data), std::move(page.next_request));
}

// Dereferences the optional unchecked: read_done calls it only after ruling out the empty case.
db_reader::result db_reader_positions_impl::process_in_data_builder(const positions& _positions) const
{
    db_reader::result records;
    records.reserve(_positions->size());
    for (const data_builder::db_pos& row : *_positions) {
        // A row that makes the builder throw (a stored trackable object
        // without its uids) is logged and left out, like a rejected one: the
        // same row would fail every retry of the page.
        try {
            if (auto record = m_data_builder.process_pos_from_db(row)) {
                records.push_back(std::move(*record));
            }
        } catch (const std::exception&) {
            m_logger.log_exception(CORE_LOCATION);
        }
    }
    return records;
}

db_reader_positions_impl::result_with_next_request db_reader_positions_impl::remove_last_timestamp(
    db_reader::result _records, const request_details& _request, const db_page_tail& _tail) const
{
    return apply_page_rule(std::move(_records), _request, _tail, m_limit, m_logger);
}

}  // namespace orvix
