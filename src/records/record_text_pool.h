#pragma once

#include <string>

namespace orvix {

// The memory of records' texts, kept for reuse on the thread that gives it
// back. The live road builds a record and, once Kafka has it, erases it on the
// main thread, many thousands a second, each text about as long as the one
// before: reusing their memory spares the allocator a call each way.
namespace record_text_pool {

// An empty text, with the memory of a text given back on this thread if one is
// kept.
std::string take();

// Keeps _text's memory for a later take on this thread, within bounds (a
// long text's memory is freed, as is everything past a few thousand texts).
void give_back(std::string&& _text);

}  // namespace record_text_pool

}  // namespace orvix
