#pragma once

#include <memory>

#include <boost/optional.hpp>

#include "core/timestamp.h"

namespace orvix {

// The timestamp of the last record whose delivery Kafka confirmed, for one
// topic, kept across restarts.
class persistent_storage
{
public:
    using ptr = std::unique_ptr<persistent_storage>;

    virtual ~persistent_storage() = default;

    // None when nothing valid was stored and nothing has been set since.
    virtual boost::optional<libs::core::timestamp> get_last_timestamp() const = 0;
    // Keeps the timestamp, then stores it; a failed store throws (the
    // timestamp is kept all the same).
    virtual void set_last_timestamp(libs::core::timestamp _timestamp) = 0;
    // False from a failed store until a store succeeds: a restart then would
    // not read what get_last_timestamp() returns.
    virtual bool is_saved() const = 0;
    // At a stop: keeps the timestamp and stores it, opening a lost
    // connection anew rather than waiting for the next chance (there is
    // none). A timestamp that still cannot be stored is logged as an error
    // naming where it belongs and the value, for an operator to set it by
    // hand. Never throws; tells whether the timestamp was stored.
    virtual bool save_at_stop(libs::core::timestamp _timestamp) = 0;
};

}  // namespace orvix
