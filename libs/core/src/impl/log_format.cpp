#include "core/logger.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <syslog.h>

namespace orvix {
namespace libs {
namespace core {

namespace {

// The highest placeholder number of a format text made of "%N%" placeholders
// and "%%" only (0 without any); -1 for any other text (directives, a lone
// "%", "%0%"), which the format object reads. A number rather than an
// optional, which the compiler's flow analysis takes for uninitialised.
int plain_placeholders(boost::string_view _format)
{
    int highest = 0;
    for (std::size_t i = 0; i < _format.size(); ++i) {
        if (_format[i] != '%') {
            continue;
        }
        if (i + 1 < _format.size() && _format[i + 1] == '%') {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        int number = 0;
        while (end < _format.size() && end - i <= 4 && _format[end] >= '0' && _format[end] <= '9') {
            number = number * 10 + (_format[end] - '0');
            ++end;
        }
        if (end == i + 1 || end - i > 4 || end == _format.size() || _format[end] != '%' || number == 0) {
            return -1;
        }
        highest = std::max(highest, number);
        i = end;
    }
    return highest;
}

// The last text made of one instant: a text of a millisecond's instant is
// asked for many times in a row, so it is made once.
struct millisecond_text
{
    bool filled = false;
    std::int64_t milliseconds = 0;
    std::string text;

    template <typename Make>
    const std::string& get(timestamp _time, Make&& _make)
    {
        const std::int64_t count = _time.get_time_since_epoch().count();
        if (!filled || milliseconds != count) {
            text = _make(_time);
            milliseconds = count;
            filled = true;
        }
        return text;
    }
};

// Set when this thread's lent texts below are destroyed (at its end): a record
// built later, by another object's destructor, builds its texts on its own.
thread_local bool t_lent_texts_gone = false;

// Text buffers of the records this thread builds, lent to each record for its
// life and taken back after, so that their memory is reused; a record built
// while another is alive on the thread gets fresh ones. Memory beyond a long
// record's is given back.
struct lent_text
{
    static constexpr std::size_t max_kept = 4096;

    std::string text;

    ~lent_text() { t_lent_texts_gone = true; }

    static void lend_to(lent_text& _lender, std::string& _borrower)
    {
        if (!t_lent_texts_gone) {
            _borrower.swap(_lender.text);
            _borrower.clear();
        }
    }

    static void take_back(lent_text& _lender, std::string& _borrower)
    {
        if (!t_lent_texts_gone && _borrower.capacity() <= max_kept
            && _borrower.capacity() > _lender.text.capacity()) {
            _lender.text.swap(_borrower);
        }
    }
};

thread_local lent_text t_argument_texts;
thread_local lent_text t_record_texts;

// The date text of a record ("YYYY-MM-DD hh:mm:ss.mmm "): it changes once a
// millisecond at most, so each thread keeps the last one it made.
const std::string& record_date(timestamp _time)
{
    thread_local millisecond_text last;
    return last.get(_time, [](timestamp _instant) { return _instant.to_iso_8601(true, ' ', false) + ' '; });
}

}  // namespace

namespace detail {

std::string make_indent(int _level)
{
    if (_level <= 0) {
        return std::string();
    }
    return std::string(static_cast<size_t>(_level) * 4, ' ') + "| ";
}

std::string make_syslog_line(bool _debug, const std::string& _date, const std::string& _indent,
                             const std::string& _text)
{
    if (!_debug) {
        return _text;
    }
    return _date + _indent + _text;
}

}  // namespace detail

component_logger::formatter::formatter(int _log_level, const boost::string_view& _format,
                                       const component_logger& _logger)
    : m_log_level(_log_level)
    , m_logger(_logger)
    , m_format_text(_format.data(), _format.size())
{
    lent_text::lend_to(t_argument_texts, m_plain_texts);
    const int placeholders = plain_placeholders(m_format_text);
    if (placeholders >= 0) {
        m_plain = true;
        m_plain_placeholders = placeholders;
        return;
    }
    use_format_object();
}

const std::string& component_logger::formatter::plain_time_text(timestamp _timestamp)
{
    // Records of one millisecond often name the same time: each thread keeps
    // the last text it made.
    thread_local millisecond_text last;
    return last.get(_timestamp, [](timestamp _instant) { return _instant.to_iso_8601(true, 'T', true); });
}

void component_logger::formatter::use_format_object()
{
    if (m_format) {
        return;
    }
    m_plain = false;
    m_format.emplace();
    // A bad format text is a programming error of the caller; it must not take
    // the process down, so it is reported in the record itself.
    try {
        m_format->parse(m_format_text);
    } catch (const std::exception& e) {
        m_format_error = e.what();
    } catch (...) {
        m_format_error = "Unknown exception";
    }
    // The arguments taken the plain way, fed as the texts they were made into,
    // which a "%N%" placeholder writes unchanged.
    for (int i = 0; i < m_plain_count && m_format_error.empty(); ++i) {
        try {
            *m_format % boost::string_view(m_plain_texts.data() + m_plain_spans[i].first, m_plain_spans[i].second);
        } catch (const std::exception& e) {
            m_format_error = e.what();
        } catch (...) {
            m_format_error = "Unknown exception";
        }
    }
}

void component_logger::formatter::build_plain_message(std::string& _text) const
{
    _text.reserve(_text.size() + m_format_text.size() + m_plain_texts.size());
    const std::size_t size = m_format_text.size();
    for (std::size_t i = 0; i < size; ++i) {
        const char c = m_format_text[i];
        if (c != '%') {
            _text += c;
            continue;
        }
        if (m_format_text[i + 1] == '%') {
            _text += '%';
            ++i;
            continue;
        }
        int number = 0;
        std::size_t end = i + 1;
        for (; m_format_text[end] != '%'; ++end) {
            number = number * 10 + (m_format_text[end] - '0');
        }
        const auto& span = m_plain_spans[number - 1];
        _text.append(m_plain_texts, span.first, span.second);
        i = end;
    }
}

component_logger::formatter& component_logger::formatter::location(source_location _location)
{
    m_source_location = _location;
    return *this;
}

component_logger::formatter& component_logger::formatter::short_function(source_location _location)
{
    m_function = _location.short_function();
    return *this;
}

component_logger::formatter& component_logger::formatter::function(source_location _location)
{
    m_function = _location.function();
    return *this;
}

component_logger::formatter& component_logger::formatter::date_time(timestamp _timestamp)
{
    m_timestamp = _timestamp;
    return *this;
}

void component_logger::formatter::build_message(std::string& _text) const
{
    if (m_source_location) {
        const auto file = m_source_location->short_file();
        _text.append(file.data(), file.size());
        _text += ':';
        _text += std::to_string(m_source_location->line());
        _text += ' ';
    }
    if (!m_function.empty()) {
        _text.append(m_function.data(), m_function.size());
        _text += ": ";
    }
    std::string error = m_format_error;
    if (error.empty() && m_plain) {
        build_plain_message(_text);
        return;
    }
    if (error.empty()) {
        try {
            _text += m_format->str();
            return;
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "Unknown exception";
        }
    }
    // The format text and its arguments do not match: keep the record, with
    // the raw format text and what went wrong.
    _text += m_format_text;
    _text += " [log format error: ";
    _text += error;
    _text += "; arguments given: ";
    _text += std::to_string(m_arguments);
    _text += ']';
}

component_logger::formatter::~formatter()
{
    try {
        // Fed as many arguments as its placeholders, a plain record is written
        // directly; otherwise the format object says what does not match.
        if (m_plain && m_plain_count != m_plain_placeholders) {
            use_format_object();
        }
        const std::string& date = record_date(m_timestamp ? *m_timestamp : timestamp::current_time());
        const std::string indent = detail::make_indent(m_logger.m_indent.load());
        std::string text;
        lent_text::lend_to(t_record_texts, text);
        build_message(text);
        const logger& root = m_logger.m_logger;
        // Outside debug mode the line is the text itself.
        const bool debug = root.is_debug();
        std::string debug_line;
        if (debug) {
            debug_line = detail::make_syslog_line(true, date, indent, text);
        }
        const std::string& syslog_line = debug ? debug_line : text;
        root.write(m_log_level, syslog_line, {&m_logger.m_zmq_prefix, &date, &indent, &text});
        lent_text::take_back(t_record_texts, text);
    } catch (...) {
        // Out of memory or the like: at least the format text reaches syslog.
        syslog(m_log_level, "%s", m_format_text.c_str());
    }
    lent_text::take_back(t_argument_texts, m_plain_texts);
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
