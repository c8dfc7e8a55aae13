#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/utility/string_view.hpp>

namespace kelvane_fuzz {

// What a target reports about the input it was given, for the replayer: a
// seed named "ok-..." must be taken (a record built, a message applied, a
// text read), one named "bad-..." must be refused.
enum class outcome
{
    none,
    taken,
    refused
};

// Set by the target on every input; the replayer resets it before each file.
void report(outcome _outcome);
outcome last_outcome();

// A property the target checks beside "no crash": on failure the input's
// fault is printed and the process aborts, so that libFuzzer keeps the input
// as a crash and a replay fails.
void check(bool _holds, const std::string& _what);

// Well-formed UTF-8: no stray continuation bytes, no truncated sequences, no
// overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
bool is_valid_utf8(boost::string_view _text);

// The input as text (it may hold any bytes, NUL included).
inline std::string as_text(const std::uint8_t* _data, std::size_t _size)
{
    return std::string(reinterpret_cast<const char*>(_data), _size);
}

}  // namespace kelvane_fuzz
