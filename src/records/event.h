#pragma once

#include <cstdint>
#include <string>

#include "core/timestamp.h"

namespace orvix {

// One record to deliver to Kafka: its time and its finished JSON text.
struct event
{
    libs::core::timestamp timestamp;
    std::string value;
};

// The key of a record in processing.
using id = std::uint32_t;

// A record taken for sending: its key and the storage's own copy, which stays
// valid until the key is erased, returned or the storage is cleared.
struct event_in_processing
{
    const id key;
    const event& ev;
};

}  // namespace orvix
