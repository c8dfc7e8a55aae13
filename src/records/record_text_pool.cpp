#include "records/record_text_pool.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace orvix {
namespace record_text_pool {

namespace {

// Enough for the records of a burst of confirms.
constexpr std::size_t max_kept_texts = 4096;
// A record's text is a few hundred bytes; the memory of a longer one is not
// kept, so that reused texts do not make every stored record that long.
constexpr std::size_t max_kept_capacity = 512;

// Set once this thread's texts are destroyed (at its end): a text given back
// later, by another object's destructor, is simply freed.
thread_local bool t_texts_gone = false;

struct kept_texts
{
    std::vector<std::string> texts;

    ~kept_texts() { t_texts_gone = true; }
};

thread_local kept_texts t_kept;

}  // namespace

std::string take()
{
    if (t_texts_gone || t_kept.texts.empty()) {
        return std::string();
    }
    std::string text = std::move(t_kept.texts.back());
    t_kept.texts.pop_back();
    text.clear();
    return text;
}

void give_back(std::string&& _text)
{
    // A short text lives inside the string object and has no memory to keep.
    if (t_texts_gone || _text.capacity() <= std::string().capacity() || _text.capacity() > max_kept_capacity
        || t_kept.texts.size() >= max_kept_texts) {
        return;
    }
    try {
        t_kept.texts.push_back(std::move(_text));
    } catch (...) {
        // Not kept: freed with the caller's text.
    }
}

}  // namespace record_text_pool
}  // namespace orvix
