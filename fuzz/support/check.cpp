/*
 * Keeps the last reported outcome in one process-wide variable, turns a broken property into a
 * message on stderr and an abort, and decides whether bytes are well-formed UTF-8. An outcome
 * stays until the next report, so a reader must reset it between inputs.
 */
#include "support/check.h"

#include <cstdio>
#include <cstdlib>

namespace kelvane_fuzz {

namespace {

outcome g_outcome = outcome::none;

}  // namespace

void report(outcome _outcome)
{
    g_outcome = _outcome;
}

outcome last_outcome()
{
    return g_outcome;
}

void check(bool _holds, const std::string& _what)
{
    if (_holds) {
        return;
    }
    std::fprintf(stderr, "fuzz check failed: %s\n", _what.c_str());
    std::fflush(stderr);
    std::abort();
}

bool is_valid_utf8(boost::string_view _text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(_text.data());
    const std::size_t size = _text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
            minimum = 0x10000;
        } else {
            return false;
        }
        if (size - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = bytes[i + k];
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then
            // 0x20AC. The smallest value allowed for the length rejects overlong forms: C0 80
            // decodes to 0, below 0x80. An empty text is valid.
            code = (code << 6) | (next & 0x3F);
        }
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace kelvane_fuzz
