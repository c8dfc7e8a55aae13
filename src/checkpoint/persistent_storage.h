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
    virtual void set_last_timestamp(libs::core::timestamp _timestamp) = 0;
};

}  // namespace orvix
