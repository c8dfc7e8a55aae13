#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvix {
namespace kafka_client {

// A record to produce: no key, and the partition is left to the client's
// partitioner. The value is referred to, not copied: its bytes must stay alive
// and unchanged from the send until the record's delivery report has run. A
// value without data (a default string_view) is sent as a null value.
struct record
{
    std::string topic;
    std::string_view value;
};

// What the delivery report says about where a record went.
struct record_metadata
{
    // The partition when none has been chosen yet (the record failed first).
    static constexpr std::int32_t unknown_partition = -1;
    // The offset when the broker did not confirm one.
    static constexpr std::int64_t unknown_offset = -1001;

    std::string topic;
    std::int32_t partition = unknown_partition;
    std::int64_t offset = unknown_offset;
};

}  // namespace kafka_client
}  // namespace orvix
