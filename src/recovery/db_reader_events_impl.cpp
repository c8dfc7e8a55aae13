#include "recovery/db_reader_events_impl.h"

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
constexpr const char* events_query = R"(
            SELECT
                object_uid, object_name, mac_address as mac,
                event_info as info, event_type as type, ts, created_at, project_uid
            FROM external_events
            WHERE
                %1% %4% created_at and created_at < %2%
                and event_type = 'pws'
            ORDER BY created_at
            LIMIT %3%
            ;
        )";

}  // namespace

db_reader_events_impl::db_reader_events_impl(const std::string& _host, const std::string& _user,
                                             const std::string& _password, const std::string& _schema,
                                             unsigned int _port, libs::core::logger& _logger,
                                             libs::core::events_loop& _main_events_loop, libs::core::core& _core,
                                             data_builder& _data_builder)
    : m_limit(10000)
    , m_data_builder(_data_builder)
    , m_logger(_logger)
    , m_db_reader_worker(_host, _user, _password, _schema, _port, _logger, _main_events_loop, _core)
{
}

bool db_reader_events_impl::start_reading(request_details _request)
{
    const auto scope = m_logger.enter_function_short(CORE_LOCATION, "");
    return m_db_reader_worker.run_in_worker_thread([this, _request]() {
        db_page_tail tail;
        events rows = get_events(_request, tail);
        m_db_reader_worker.run_in_main_thread(
            [this, _request, tail, rows = std::move(rows)]() { read_done(rows, tail, _request); });
    });
}

bool db_reader_events_impl::is_reading() const
{
    return m_db_reader_worker.is_busy();
}

std::size_t db_reader_events_impl::get_limit() const
{
    return m_limit;
}

db_reader::connection db_reader_events_impl::do_on_request_result(request_result_signal::slot_type _slot)
{
    return m_db_reader_worker.do_on_request_result(_slot);
}

db_reader::connection db_reader_events_impl::do_on_request_fail(request_fail_signal::slot_type _slot)
{
    return m_db_reader_worker.do_on_request_fail(_slot);
}

std::string db_reader_events_impl::build_query(mariadb_client::connection& _db,
                                               const request_details& _request) const
{
    // The bounds go into the text as quoted literals only.
    return (boost::format(events_query) % db_reader_worker::to_sql_bound(_db, _request.from)
            % db_reader_worker::to_sql_bound(_db, _request.to) % m_limit
            % (_request.from_is_inclusive ? "<=" : "<"))
        .str();
}

db_reader_events_impl::events db_reader_events_impl::get_events(const request_details& _request, db_page_tail& _tail)
{
    try {
        mariadb_client::connection& db = m_db_reader_worker.get_db();
        const std::string query = build_query(db, _request);
        const mariadb_client::result_set::ptr rows = db.query(query);
        std::vector<data_builder::db_event> decoded;
        decoded.reserve(static_cast<std::size_t>(rows->row_count()));
        while (rows->next()) {
            // The bounds exclude NULL, so every row has its paging time; but
            // the server's default mode stores dates with a zero month or day,
            // which name no instant. Such a row is skipped with an error: it
            // would fail every retry of the page.
            std::string unreadable;
            const auto created_at_value = rows->try_get_date_time("created_at", &unreadable);
            if (!created_at_value) {
                _tail.add_unreadable_row();
                m_logger.error("Skipped an events row whose created_at cannot be read: created_at '%1%', "
                               "object_uid '%2%', mac '%3%'")
                    % unreadable % rows->get_string("object_uid") % rows->get_string("mac");
                continue;
            }
            const libs::core::timestamp created_at = db_reader_worker::to_timestamp(*created_at_value);
            _tail.add_row(created_at);
            // A row without its event time is skipped like the others with a
            // required column NULL: it would fail every retry of the page.
            if (rows->is_null("object_uid") || rows->is_null("object_name") || rows->is_null("mac")
                || rows->is_null("info") || rows->is_null("type") || rows->is_null("project_uid")
                || rows->is_null("ts")) {
                continue;
            }
            // A zero date (0000-00-00 00:00:00) in the event time likewise.
            const auto ts = rows->try_get_date_time("ts", &unreadable);
            if (!ts) {
                m_logger.error("Skipped an events row whose ts cannot be read: created_at %1%, object_uid '%2%', "
                               "mac '%3%', ts '%4%'")
                    % created_at.to_iso_8601(true, 'T', true) % rows->get_string("object_uid")
                    % rows->get_string("mac") % unreadable;
                continue;
            }
            data_builder::db_event row;
            row.object_uid = rows->get_string("object_uid");
            row.object_name = rows->get_string("object_name");
            row.mac_address = rows->get_string("mac");
            row.event_info = rows->get_string("info");
            row.event_type = rows->get_string("type");
            row.ts = db_reader_worker::to_timestamp(*ts);
            row.created_at = created_at;
            row.project_uid = rows->get_string("project_uid");
            decoded.push_back(std::move(row));
        }
        return decoded;
    } catch (const std::exception&) {
        m_logger.log_exception(CORE_LOCATION);
        return boost::none;
    }
}

void db_reader_events_impl::read_done(const events& _events, const db_page_tail& _tail,
                                      const request_details& _request)
{
    const auto scope = m_logger.enter_scope(CORE_LOCATION, "read_done");
    m_logger.debug("has data: %1%") % (_events ? 1 : 0);
    if (!_events) {
        m_db_reader_worker.send_fail();
        return;
    }
    m_logger.debug("size: %1%") % _events->size();
    result_with_next_request page = remove_last_timestamp(process_in_data_builder(_events), _request, _tail);
    m_db_reader_worker.send_result(std::move(page.data), std::move(page.next_request));
}

db_reader::result db_reader_events_impl::process_in_data_builder(const events& _events) const
{
    db_reader::result records;
    records.reserve(_events->size());
    for (const data_builder::db_event& row : *_events) {
        // A row that makes the builder throw (contact data that is JSON but
        // not an object) is logged and left out, like a rejected one: the same
        // row would fail every retry of the page.
        try {
            if (auto record = m_data_builder.process_event_from_db(row)) {
                records.push_back(std::move(*record));
            }
        } catch (const std::exception&) {
            m_logger.log_exception(CORE_LOCATION);
        }
    }
    return records;
}

db_reader_events_impl::result_with_next_request db_reader_events_impl::remove_last_timestamp(
    db_reader::result _records, const request_details& _request, const db_page_tail& _tail) const
{
    return apply_page_rule(std::move(_records), _request, _tail, m_limit, m_logger);
}

}  // namespace orvix
