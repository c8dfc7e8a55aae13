#include "core/logger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>
#include <syslog.h>

#include <zmq.hpp>

#include "core/batch_handoff.h"

namespace orvix {
namespace libs {
namespace core {

namespace {

constexpr int level_debug = LOG_DEBUG;     // 7
constexpr int level_info = LOG_INFO;       // 6
constexpr int level_warning = LOG_WARNING; // 4
constexpr int level_error = LOG_ERR;       // 3

constexpr int debug_socket_linger_ms = 5000;
// How long the sender thread waits for room in the socket's queue.
constexpr int debug_socket_send_wait_ms = 100;

// How far the sender thread may fall behind before records are dropped: a
// bound on records and on their bytes, well above the socket's own queue. A
// burst of a thousand delivery reports writes several thousand records at
// once, while the sender may wait for a core on a busy machine.
constexpr std::size_t max_queued_records = 65536;
constexpr std::size_t max_queued_bytes = 32 * 1024 * 1024;
constexpr std::chrono::milliseconds sender_gather_time{1};
// The queue's memory kept for reuse once sent: enough for the records of a few
// busy milliseconds (the sender gathers for one, and may be behind by more).
constexpr std::size_t max_spare_queue_bytes = 4 * 1024 * 1024;

// The highest placeholder number of a format text made of "%N%" placeholders
// and "%%" only; none for any other text (directives, a lone "%", "%0%"),
// which the format object reads.
boost::optional<int> plain_placeholders(boost::string_view _format)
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
            return boost::none;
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

// ---------------------------------------------------------------- formatter

component_logger::formatter::formatter(int _log_level, const boost::string_view& _format,
                                       const component_logger& _logger)
    : m_log_level(_log_level)
    , m_logger(_logger)
    , m_format_text(_format.data(), _format.size())
{
    lent_text::lend_to(t_argument_texts, m_plain_texts);
    if (const auto placeholders = plain_placeholders(m_format_text)) {
        m_plain = true;
        m_plain_placeholders = *placeholders;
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

// ---------------------------------------------------------- component_logger

component_logger::component_logger(const logger& _logger, const std::string& _module_name,
                                   const std::string& _component_name)
    : m_logger(_logger)
    , m_module_name(_module_name)
    , m_zmq_prefix("&" + _module_name + ":" + _component_name + " ")
{
}

component_logger::~component_logger() = default;

component_logger::formatter component_logger::debug(const boost::string_view& _format) const
{
    return formatter(level_debug, _format, *this);
}

component_logger::formatter component_logger::info(const boost::string_view& _format) const
{
    return formatter(level_info, _format, *this);
}

component_logger::formatter component_logger::warning(const boost::string_view& _format) const
{
    return formatter(level_warning, _format, *this);
}

component_logger::formatter component_logger::error(const boost::string_view& _format) const
{
    return formatter(level_error, _format, *this);
}

component_logger::ptr component_logger::component(const std::string& _component_name) const
{
    return std::make_unique<component_logger>(m_logger, m_module_name, _component_name);
}

component_logger::ptr component_logger::twin() const
{
    // The prefix is "&", the module, ":", the component and a blank.
    const std::size_t start = 1 + m_module_name.size() + 1;
    return component(m_zmq_prefix.substr(start, m_zmq_prefix.size() - start - 1));
}

component_logger::indent_guard component_logger::raise_indent() const
{
    ++m_indent;
    return execute_on_scope_exit([this]() { --m_indent; });
}

component_logger::indent_guard component_logger::enter_function(source_location _location) const
{
    debug("%1%") % _location.function();
    return raise_indent();
}

component_logger::indent_guard component_logger::enter_function_short(source_location _location,
                                                                       const boost::string_view& _name) const
{
    debug("%1%: %2%") % _location.short_function() % _name;
    return raise_indent();
}

component_logger::indent_guard component_logger::enter_scope(source_location _location) const
{
    debug("%1%:%2%") % _location.short_file() % _location.line();
    return raise_indent();
}

component_logger::indent_guard component_logger::enter_scope(const boost::string_view& _name) const
{
    debug("%1%") % _name;
    return raise_indent();
}

component_logger::indent_guard component_logger::enter_scope(source_location _location,
                                                             const boost::string_view& _name) const
{
    debug("%1%:%2% (%3%)") % _location.short_file() % _location.line() % _name;
    return raise_indent();
}

void component_logger::log_exception() const
{
    if (m_logger.is_logger_enabled()) {
        error("%1%") % exception_to_string();
    }
}

void component_logger::log_exception(source_location _location) const
{
    m_logger.error("Caught exeption").location(_location);
    log_exception();
}

void component_logger::log_exception(const located_exception& _exception) const
{
    if (m_logger.is_logger_enabled()) {
        error("%1%") % exception_to_string(_exception);
    }
}

void component_logger::log_error(const boost::system::error_code& _error, source_location _location) const
{
    if (m_logger.is_logger_enabled()) {
        error("%1%:%2%: %3%") % _location.short_file() % _location.line() % _error.message();
    }
}

// -------------------------------------------------------------------- logger

// The debug socket and the thread that sends on it. A send wakes the
// messaging library's I/O thread, which costs the writer more than the whole
// record did; so the writer only hands the text over and the sender thread,
// the only user of the socket once it is connected, sends it.
struct logger::debug_socket
{
    zmq::context_t m_zmq_context;
    std::mutex m_socket_mutex;
    zmq::socket_t m_debug_socket{m_zmq_context, zmq::socket_type::push};

    // Set once the socket is connected: before that the socket has no peer and
    // drops every record, so there is nothing to hand over.
    std::atomic<bool> m_connected{false};

    // Guards m_queue, m_queued and m_queued_bytes.
    batch_handoff m_handoff{sender_gather_time};
    // The records handed over and not taken by the sender yet, in order, one
    // after the other in one buffer: each is its length, then its text. One
    // buffer rather than a text each, so that a record is written into
    // memory next to the one before it; the sender hands its buffer back for
    // the next records, so that handing over rarely allocates.
    std::string m_queue;
    std::size_t m_queued = 0;
    std::size_t m_queued_bytes = 0;
    // Used by the sender thread only.
    bool m_collector_stalled = false;
    std::thread m_sender;

    // Hands one record over; drops it when the sender is that far behind, as a
    // full socket drops it.
    void hand_over(const socket_message& _message)
    {
        std::size_t size = 0;
        for (const std::string* part : _message) {
            size += part->size();
        }
        m_handoff.add([&]() {
            if (m_queued >= max_queued_records || m_queued_bytes + size > max_queued_bytes) {
                return false;
            }
            // Room first: the appends below cannot fail half way.
            m_queue.reserve(m_queue.size() + sizeof size + size);
            m_queue.append(reinterpret_cast<const char*>(&size), sizeof size);
            for (const std::string* part : _message) {
                m_queue += *part;
            }
            ++m_queued;
            m_queued_bytes += size;
            return true;
        });
    }

    void start_sender()
    {
        if (!m_sender.joinable()) {
            m_sender = std::thread([this]() { send_records(); });
        }
    }

    // Sends what is queued until stopped; what is queued at the stop is sent too.
    void send_records()
    {
        std::string batch;
        // Records come in bursts: the handoff lets a burst gather, so that
        // the writers rarely have to wake this thread.
        while (m_handoff.take([this]() { return m_queued != 0; },
                              [&]() {
                                  batch.swap(m_queue);
                                  m_queued = 0;
                                  m_queued_bytes = 0;
                              })) {
            send(batch);
            // The sent buffer is the next records' memory, within bounds: a
            // burst does not keep its memory for good.
            batch.clear();
            if (batch.capacity() > max_spare_queue_bytes) {
                std::string().swap(batch);
            }
        }
    }

    void send(const std::string& _batch)
    {
        std::lock_guard<std::mutex> lock(m_socket_mutex);
        std::size_t offset = 0;
        while (offset < _batch.size()) {
            std::size_t size = 0;
            std::memcpy(&size, _batch.data() + offset, sizeof size);
            offset += sizeof size;
            try {
                // The writers never wait for the collector, but this thread
                // may: a batch sent at once can outrun the socket's I/O for a
                // moment. A collector that lets a send wait out its time is not
                // reading: from then on, as long as sends fail, a record the
                // socket cannot queue at once is dropped.
                const auto flags = m_collector_stalled ? zmq::send_flags::dontwait : zmq::send_flags::none;
                m_collector_stalled = !m_debug_socket.send(zmq::buffer(_batch.data() + offset, size), flags);
            } catch (...) {
                // Lost for the socket only; syslog has it already.
            }
            offset += size;
        }
    }

    // Sends what is still queued, then ends the sender thread.
    void stop_sender()
    {
        // Records written from now on have no one to send them.
        m_connected = false;
        if (!m_sender.joinable()) {
            return;
        }
        m_handoff.stop();
        m_sender.join();
    }
};

logger::logger(const std::string& _module_name, const std::string& _component_name)
    : component_logger(*this, _module_name, _component_name)
    , m_module_name(_module_name)
    , m_debug_socket(std::make_unique<debug_socket>())
{
    m_debug_socket->m_debug_socket.set(zmq::sockopt::linger, debug_socket_linger_ms);
    m_debug_socket->m_debug_socket.set(zmq::sockopt::sndtimeo, debug_socket_send_wait_ms);
    openlog(m_module_name.c_str(), 0, LOG_USER);
    set_debug(false);
    info("Starting %1%") % m_module_name;
}

logger::~logger()
{
    closelog();
    try {
        m_debug_socket->stop_sender();
        {
            std::lock_guard<std::mutex> lock(m_debug_socket->m_socket_mutex);
            m_debug_socket->m_debug_socket.close();
        }
        // Waits until the queued records are delivered or the linger is over.
        m_debug_socket->m_zmq_context.close();
    } catch (...) {
        // Nothing can be reported any more.
    }
}

void logger::set_debug(bool _debug)
{
    closelog();
    openlog(m_module_name.c_str(), _debug ? LOG_PERROR : 0, LOG_USER);
    setlogmask(LOG_UPTO(_debug ? LOG_DEBUG : LOG_INFO));
    m_debug = _debug;
}

void logger::connect(std::string _address)
{
    {
        std::lock_guard<std::mutex> lock(m_debug_socket->m_socket_mutex);
        m_debug_socket->m_debug_socket.connect(_address);
        m_debug_socket->start_sender();
    }
    m_debug_socket->m_connected = true;
    debug("Connected to socket");
}

void logger::write(int _log_level, const std::string& _syslog_line, const socket_message& _socket_message) const noexcept
{
    // Outside debug mode the mask set above drops a debug record; syslog()
    // would only find that out under its global lock, once per record.
    if (_log_level != level_debug || is_debug()) {
        syslog(_log_level, "%s", _syslog_line.c_str());
    }
    if (!is_writing_to_socket() || !m_debug_socket->m_connected.load(std::memory_order_acquire)) {
        return;
    }
    try {
        m_debug_socket->hand_over(_socket_message);
    } catch (...) {
        // Lost for the socket only; syslog has it already.
    }
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
