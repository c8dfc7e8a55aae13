#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "records/data_builder.h"
#include "recovery/db_reader.h"
#include "recovery/db_reader_page.h"
#include "recovery/db_reader_worker.h"

namespace orvix {

// Reads positions back from the table positions_raw, paged by "ts".
class db_reader_positions_impl : public db_reader
{
public:
    // The decoded rows of one page; none when the query failed.
    using positions = boost::optional<std::vector<data_builder::db_pos>>;
    using result_with_next_request = db_page_result;

    // Opens the database connection; an unreachable server or a refused
    // account throws. The logger, the loop, the core and the builder must
    // outlive the reader.
    db_reader_positions_impl(const std::string& _host, const std::string& _user, const std::string& _password,
                             const std::string& _schema, unsigned int _port, libs::core::logger& _logger,
                             libs::core::events_loop& _main_events_loop, libs::core::core& _core,
                             data_builder& _data_builder);

    bool start_reading(request_details _request) override;
    bool is_reading() const override;
    std::size_t get_limit() const override;
    connection do_on_request_result(request_result_signal::slot_type _slot) override;
    connection do_on_request_fail(request_fail_signal::slot_type _slot) override;

    // The text of the page query for the request, with its bounds quoted by
    // the connection: what a read sends to the server.
    std::string build_query(mariadb_client::connection& _db, const request_details& _request) const;

private:
    // Worker thread: the query and the decoding; the tail gets every row.
    positions get_positions(const request_details& _request, db_page_tail& _tail);
    // Main loop.
    void read_done(const positions& _positions, const db_page_tail& _tail, const request_details& _request);
    db_reader::result process_in_data_builder(const positions& _positions) const;
    result_with_next_request remove_last_timestamp(db_reader::result _records, const request_details& _request,
                                                   const db_page_tail& _tail) const;

    std::size_t m_limit;
    data_builder& m_data_builder;
    libs::core::logger& m_logger;
    // Last, so that it is destroyed first: it waits for a query in progress,
    // which still uses the members above.
    db_reader_worker m_db_reader_worker;
};

}  // namespace orvix
