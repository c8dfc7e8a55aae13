#pragma once

#include <string>

#include "core/timestamp.h"

namespace kelvane_fuzz {

// The text of a time in a record: YYYY-MM-DDTHH:MM:SS.mmmZ, digits where
// digits belong.
bool is_record_time(const std::string& _text);

// The text must be a record time that reads back as the instant, through the
// record form's own reader and the general one alike; _what names the text
// in the failure.
void check_record_time(const std::string& _text, orvix::libs::core::timestamp _instant, const std::string& _what);

}  // namespace kelvane_fuzz
