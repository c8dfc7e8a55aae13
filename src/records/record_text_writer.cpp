#include "records/record_text_writer.h"

#include "records/record_text_pool.h"

namespace orvix {
namespace record_text {

text_writer::text_writer(std::size_t _length)
    : text_writer(_length, record_text_pool::take())
{
}

text_writer::text_writer(std::size_t _length, std::string&& _buffer)
    : m_text(std::move(_buffer))
{
    if (m_text.capacity() < _length) {
        // Grown, the string would double its memory (and every stored
        // record would hold that much): a fresh one takes what the
        // allocator would give anyway, in steps of 16 bytes.
        std::string fresh;
        fresh.reserve((_length + 16) / 16 * 16 - 1);
        m_text.swap(fresh);
    }
    m_text.resize(_length);
    m_out = &m_text[0];
}

}  // namespace record_text
}  // namespace orvix
