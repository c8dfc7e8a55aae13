#include "support/log_collector.h"

#include <string_view>

namespace kelvane_test {

log_collector::log_collector()
    : m_socket(m_context, zmq::socket_type::pull)
{
    m_socket.set(zmq::sockopt::rcvtimeo, 10000);
    // No limit on what waits to be read: libzmq's I/O thread takes every
    // record off the connection however slowly a test reads, so a test
    // thread that is descheduled for a while never makes the logger drop.
    m_socket.set(zmq::sockopt::rcvhwm, 0);
    m_socket.set(zmq::sockopt::linger, 0);
    m_socket.bind("tcp://127.0.0.1:*");
    m_endpoint = m_socket.get(zmq::sockopt::last_endpoint);
}

std::string log_collector::receive()
{
    zmq::message_t message;
    if (!m_socket.recv(message)) {
        return "<timeout>";
    }
    return message.to_string();
}

std::string log_collector::strip_date(const std::string& _message)
{
    // "&<logger> " (the logger's name without spaces), then the date in this
    // form, '0' standing for any digit.
    constexpr std::string_view date_form = "0000-00-00 00:00:00.000 ";
    const size_t name_end = _message.find(' ');
    const size_t date = name_end + 1;
    bool dated = _message.compare(0, 1, "&") == 0 && name_end != std::string::npos && name_end > 1 &&
                 _message.size() >= date + date_form.size();
    for (size_t i = 0; dated && i < date_form.size(); ++i) {
        const char c = _message[date + i];
        dated = date_form[i] == '0' ? c >= '0' && c <= '9' : c == date_form[i];
    }
    if (!dated) {
        return "<no date in: " + _message + ">";
    }
    return _message.substr(0, date) + _message.substr(date + date_form.size());
}

std::vector<std::string> log_collector::receive_until(const std::string& _marker)
{
    std::vector<std::string> messages;
    for (;;) {
        const std::string message = receive();
        if (message == "<timeout>") {
            messages.push_back(message);
            return messages;
        }
        const std::string text = strip_date(message);
        if (text.size() >= _marker.size() && text.compare(text.size() - _marker.size(), _marker.size(), _marker) == 0) {
            return messages;
        }
        messages.push_back(text);
    }
}

}  // namespace kelvane_test
