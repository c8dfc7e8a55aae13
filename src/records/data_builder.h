#pragma once

#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

#include "core/timestamp.h"
#include "records/event.h"
#include "records/record_draft.h"

namespace orvix {

// Turns a position or an event, from the bus or from the database, into the
// finished Kafka record; positions get the project and company of their
// trackable object or sublocation from the site context. A rejected input
// gives none (with the log lines that say why). Main thread only, except the
// reading of bus messages into drafts (see below).
class data_builder : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<data_builder>;

    // One row of positions_raw.
    struct db_pos
    {
        std::string trackable_uid;
        int x = 0;
        int y = 0;
        int z = 0;
        libs::core::timestamp ts;
        std::string area_uid;
        boost::optional<std::string> type;
        std::string mac;
        std::string project_uid;
        boost::optional<std::string> slvr_mode;
        boost::optional<bool> inactive;
        boost::optional<unsigned int> fom;
    };

    // One row of external_events.
    struct db_event
    {
        std::string object_uid;
        std::string object_name;
        std::string mac_address;
        // The event's contact data as JSON text.
        std::string event_info;
        std::string event_type;
        libs::core::timestamp ts;
        libs::core::timestamp created_at;
        std::string project_uid;
    };

    virtual ~data_builder() = default;

    // The JSON text of a "$pos" bus message.
    virtual boost::optional<event> process_pos_from_zmq(boost::string_view _message) const = 0;
    virtual boost::optional<event> process_pos_from_db(const db_pos& _row) const = 0;
    // The JSON text of a "#event" bus message; only "pws" events are taken.
    virtual boost::optional<event> process_event_from_zmq(boost::string_view _message) const = 0;
    virtual boost::optional<event> process_event_from_db(const db_event& _row) const = 0;

    // The bus messages' work in two steps, with the same records and log lines
    // as the one-step calls above. The first reads and checks the message into
    // the draft and says whether it was taken; it reads nothing of the site
    // context, so that a builder of its own can run it on another thread. The
    // second, on the main thread, gives the record of a taken draft (for a
    // position, with what the context adds, or none as above).
    virtual bool process_pos_from_zmq(boost::string_view _message, record_draft& _draft) const = 0;
    virtual boost::optional<event> finish_pos_from_zmq(record_draft& _draft) const = 0;
    virtual bool process_event_from_zmq(boost::string_view _message, record_draft& _draft) const = 0;
    virtual boost::optional<event> finish_event_from_zmq(record_draft& _draft) const = 0;
};

}  // namespace orvix
