#pragma once

#include <ctime>
#include <string>

#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

#include "records/bus_message_reader.h"
#include "context/context.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/timestamp.h"
#include "records/data_builder.h"

namespace orvix {

class data_builder_impl : public data_builder
{
public:
    // The context and the logger must outlive the builder.
    data_builder_impl(context::context& _context, const libs::core::component_logger& _logger);

    boost::optional<event> process_pos_from_zmq(boost::string_view _message) const override;
    boost::optional<event> process_pos_from_db(const db_pos& _row) const override;
    boost::optional<event> process_event_from_zmq(boost::string_view _message) const override;
    boost::optional<event> process_event_from_db(const db_event& _row) const override;

    // The drafts read nothing of the context: a builder of its own, used for
    // nothing else, may read them on another thread.
    bool process_pos_from_zmq(boost::string_view _message, record_draft& _draft) const override;
    boost::optional<event> finish_pos_from_zmq(record_draft& _draft) const override;
    bool process_event_from_zmq(boost::string_view _message, record_draft& _draft) const override;
    boost::optional<event> finish_event_from_zmq(record_draft& _draft) const override;

    // How a bus message is read: by the plain reader, with the JSON value
    // tree for every message it does not take (what the connector does), or
    // by the value tree alone. Both give the same record and log lines; the
    // second is there to compare them.
    enum class reading
    {
        plain_first,
        tree_only
    };
    boost::optional<event> process_pos_from_zmq(boost::string_view _message, reading _reading) const;
    boost::optional<event> process_event_from_zmq(boost::string_view _message, reading _reading) const;

private:
    // The labels of the two levels of a message in the validation texts.
    static constexpr const char* root_label = ".";
    static constexpr const char* data_label = ".data";

    // A position message read into the draft, with the validator's lines (at
    // _location) for whatever is missing or wrong.
    bool draft_pos(boost::string_view _message, reading _reading, libs::core::source_location _location,
                   record_draft& _draft) const;
    // A message as the value tree reads it, with the validator's lines for
    // whatever is missing or wrong.
    bool pos_from_tree(libs::core::json::validator& _validator, boost::string_view _message,
                       libs::core::source_location _location, record_draft& _draft) const;
    boost::optional<event> event_from_tree(libs::core::json::validator& _validator,
                                           boost::string_view _message) const;
    // The steps after reading, shared by both ways: the texts' UTF-8 and the
    // record, without the context's uids.
    bool draft_pos_record(libs::core::json::validator& _validator, const bus_position& _position,
                          libs::core::timestamp _ts, libs::core::source_location _location,
                          record_draft& _draft) const;
    // The steps after reading of an event: the texts' UTF-8 and the record.
    boost::optional<event> finish_event(libs::core::json::validator& _validator, const bus_event& _event,
                                        libs::core::timestamp _ts, libs::core::timestamp _created_at) const;

    // The uid of the trackable object, else of the sublocation; none (with a
    // debug line) when neither is in the context, and none without a line when
    // the sublocation lacks it. A stored trackable object without the uid
    // throws.
    boost::optional<const std::string&> get_project_uid_from_context(boost::string_view _trackable_uid,
                                                                     boost::string_view _sublocation_uid) const;
    boost::optional<const std::string&> get_company_uid_from_context(boost::string_view _trackable_uid,
                                                                     boost::string_view _sublocation_uid) const;

    // A row's record, with the company uid of the context.
    boost::optional<event> build_pos(const db_pos& _row, boost::string_view _company_uid) const;
    boost::optional<event> build_event(boost::string_view _object_uid, boost::string_view _object_name,
                                       boost::string_view _mac_address, boost::string_view _contact_uid,
                                       boost::string_view _contact_name, boost::string_view _contact_mac,
                                       unsigned int _minimal_distance, unsigned int _severity_level,
                                       unsigned int _duration, boost::string_view _event_type,
                                       libs::core::timestamp _ts, libs::core::timestamp _created_at,
                                       boost::string_view _project_uid) const;

    // The date and time of day of a record's time (2024-05-01T12:34:56), to
    // which its milliseconds are added.
    boost::string_view record_date_and_time(libs::core::timestamp _ts) const;

    context::context& m_context;
    const libs::core::component_logger& m_logger;
    // Made once: a builder runs on one thread.
    mutable libs::core::json::reader m_reader;
    // The date and time of day of the last record time written, by second.
    mutable bool m_time_cached = false;
    mutable time_t m_time_seconds = 0;
    mutable std::string m_time_prefix;
};

}  // namespace orvix
