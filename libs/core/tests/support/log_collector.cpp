#include "support/log_collector.h"

#include <regex>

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
    static const std::regex form("^(&[^ ]+ )(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} )([\\s\\S]*)$");
    std::smatch match;
    if (!std::regex_match(_message, match, form)) {
        return "<no date in: " + _message + ">";
    }
    return match[1].str() + match[3].str();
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
