#pragma once

#include <memory>

#include <boost/core/noncopyable.hpp>
#include <boost/signals2.hpp>
#include <boost/signals2/dummy_mutex.hpp>

#include "records/event.h"

namespace orvix {

// The way out of the connector: produces the text of a record in processing to
// the pipeline's Kafka topic and reports later, on the main loop, what became
// of it. The text is handed over without a copy, so the record must stay in
// its storage, unmoved, until its report has been handled.
class kafka_provider : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<kafka_provider>;
    using connection = boost::signals2::connection;
    // The type of the confirm, error and drop signals. They are connected,
    // emitted and disconnected on the main loop's thread only, so they take
    // no lock on their hot path (every record).
    using confirm_signal =
        boost::signals2::signal_type<void(event_in_processing),
                                     boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    // What became of a send.
    enum class send_result
    {
        // Handed over: exactly one confirm, error or drop follows.
        sent,
        // The client refuses records for now (a retry may pass): nothing
        // follows.
        refused,
    };

    virtual ~kafka_provider() = default;

    // Connects a slot that runs, on the main loop, for each delivered record.
    virtual connection do_on_confirm(confirm_signal::slot_type _slot) = 0;
    // Connects a slot that runs, on the main loop, for each record that did not
    // reach Kafka this time: its delivery failed, or the client refused it for
    // now (a later send may pass).
    virtual connection do_on_error(confirm_signal::slot_type _slot) = 0;
    // Connects a slot that runs, on the main loop, for each record that the
    // client refused for good (it is larger than the client allows, or
    // otherwise invalid): sending it again would only be refused again, and
    // would hold up every record behind it. It has been logged; the slot drops
    // it.
    virtual connection do_on_drop(confirm_signal::slot_type _slot) = 0;

    // Hands the record's text over for sending; what follows comes on the
    // main loop, never from inside this call.
    virtual send_result send(event_in_processing _event) = 0;
};

}  // namespace orvix
