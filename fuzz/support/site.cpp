/*
 * Gives the fuzz targets a process-wide logger, core and event loop, plus an HTTP client that
 * answers from memory. A synchronizer made here is given the shared site lists, so a body set
 * under a path is what a later synchronous request for that path gets. Asynchronous requests
 * throw.
 */
#include "support/site.h"

#include <stdexcept>
#include <syslog.h>

namespace kelvane_fuzz {

namespace core = orvix::libs::core;
namespace http = orvix::libs::core::http;

core::logger& quiet_logger()
{
    // Built on the first call and never deleted, so the reference stays valid through exit.
    // setlogmask acts on the whole process, not just this logger.
    static core::logger* const logger = [] {
        auto* made = new core::logger("kelvane_fuzz", "main");
        made->set_writing_to_socket(false);
        setlogmask(LOG_UPTO(LOG_EMERG));
        return made;
    }();
    return *logger;
}

http::result site_lists::perform_request(http::method _method, boost::string_view _address)
{
    // The map's std::less<> lets find compare the view directly, without building a std::string
    // key. An unset path still answers 200.
    const auto found = m_bodies.find(_address);
    return http::result(found == m_bodies.end() ? std::string("{}") : found->second, 200);
}

http::result site_lists::perform_request(http::method _method, boost::string_view _address, boost::string_view)
{
    return perform_request(_method, _address);
}

site_lists::handle::ptr site_lists::perform_async_request(http::method, std::string, handle::callback)
{
    throw std::logic_error("site_lists: no asynchronous requests");
}

site_lists::handle::ptr site_lists::perform_async_request(http::method, std::string, std::string, handle::callback)
{
    throw std::logic_error("site_lists: no asynchronous requests");
}

site_lists::handle::ptr site_lists::perform_async_request(http::method, std::string, std::string)
{
    throw std::logic_error("site_lists: no asynchronous requests");
}

std::string list_body(const orvix::libs::context_utils::object_info& _info, const std::string& _elements)
{
    // Nothing is escaped or checked: a member name of x and elements 1,2 give {"x":[1,2]}, and
    // empty elements give an empty array.
    return "{\"" + _info.m_rest_json_name + "\":[" + _elements + "]}";
}

site_environment& site_environment::instance()
{
    // Never destroyed: libFuzzer leaves through exit(), and the loop must not
    // go while a target's managers still refer to it.
    static site_environment* const environment = new site_environment();
    return *environment;
}

// Each initializer uses the member before it, so the declaration order in the struct must stay
// core, loop, work.
site_environment::site_environment()
    : m_core(core::core::create(quiet_logger()))
    , m_loop(m_core->create_events_loop("fuzz loop"))
    , m_work(m_loop->create_work())
{
}

orvix::libs::context_utils::context_synchronizer::ptr site_environment::create_synchronizer()
{
    return orvix::libs::context_utils::context_synchronizer::create(m_lists, *m_loop, quiet_logger());
}

}  // namespace kelvane_fuzz
