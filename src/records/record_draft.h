#pragma once

#include <cstddef>
#include <string>

#include "core/source_location.h"
#include "core/timestamp.h"

namespace orvix {

// A bus message read and checked off the main thread: its record's time and
// text, and for a position what the site context still has to add on the main
// thread, which alone reads the context. A draft is reused from message to
// message, so that its texts keep their memory.
struct record_draft
{
    libs::core::timestamp timestamp;
    // The finished record; for a position, the record without its company and
    // project uid, whose places are marked below.
    std::string text;
    // A position's only: the offsets in text at which the company and the
    // project uid (as JSON strings) belong, and the uids they are found by.
    std::size_t company_at = 0;
    std::size_t project_at = 0;
    std::string tk_uid;
    std::string sl_uid;
    // Where the message was read: the lines the main thread writes about it
    // name the same place.
    libs::core::source_location location;
};

}  // namespace orvix
