#pragma once

#include <string>
#include <vector>

#include <zmq.hpp>

namespace kelvane_test {

// A log collector for the logger's debug socket: a PULL socket bound to a
// free loopback port.
class log_collector
{
public:
    log_collector();

    // The endpoint to connect the logger to.
    const std::string& endpoint() const { return m_endpoint; }

    // The next message, or "<timeout>" after 10 seconds.
    std::string receive();

    // The message with its date (checked for its form) taken out: the prefix
    // followed directly by the indent and the text; "<no date in: ...>" when
    // the message does not have the form.
    static std::string strip_date(const std::string& _message);

    // The next message with its date taken out; "<timeout>" as receive gives it.
    std::string receive_text()
    {
        const std::string message = receive();
        return message == "<timeout>" ? message : strip_date(message);
    }

    // Every message, its date taken out, up to and without the first whose
    // text ends with _marker; "<timeout>" ends the list when the marker does
    // not come. The caller logs the marker after everything it waits for.
    std::vector<std::string> receive_until(const std::string& _marker);

private:
    zmq::context_t m_context;
    zmq::socket_t m_socket;
    std::string m_endpoint;
};

}  // namespace kelvane_test
