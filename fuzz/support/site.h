#pragma once

#include <map>
#include <memory>
#include <string>

#include "context_utils/context_synchronizer.h"
#include "context_utils/object_info.h"
#include "core/core.h"
#include "core/events_loop.h"
#include "core/http/client.h"
#include "core/logger.h"

namespace kelvane_fuzz {

// The root logger of a target. Its records are still formatted, but only
// emergencies reach syslog and none goes to the debug socket: a campaign
// logs a validation line for nearly every input.
orvix::libs::core::logger& quiet_logger();

// The site server as the loader sees it, inside the process: each GET of a
// path answers 200 with the body set for it ("{}" when none is set). The
// targets feed list bodies through the real loader and managers without a
// network round trip per input; the periodic reloads that would ask
// asynchronously never come due, since the loop never runs.
class site_lists : public orvix::libs::core::http::client
{
public:
    void set_body(const std::string& _path, std::string _body) { m_bodies[_path] = std::move(_body); }

    orvix::libs::core::http::result perform_request(orvix::libs::core::http::method _method,
                                                    boost::string_view _address) override;
    orvix::libs::core::http::result perform_request(orvix::libs::core::http::method _method,
                                                    boost::string_view _address, boost::string_view _body) override;
    handle::ptr perform_async_request(orvix::libs::core::http::method _method, std::string _address,
                                      handle::callback _callback) override;
    handle::ptr perform_async_request(orvix::libs::core::http::method _method, std::string _address,
                                      std::string _body, handle::callback _callback) override;
    handle::ptr perform_async_request(orvix::libs::core::http::method _method, std::string _address,
                                      std::string _body) override;
    const std::string& base_url() const override { return m_base_url; }

private:
    std::map<std::string, std::string, std::less<>> m_bodies;
    const std::string m_base_url = "http://site.invalid";
};

// A list body of the site server for the kind: {"<member>":[<elements>]},
// the elements given as JSON text.
std::string list_body(const orvix::libs::context_utils::object_info& _info, const std::string& _elements);

// The root object, a loop that never runs (kept from counting as stopped,
// which would interrupt the blocking loads) and the in-process site lists;
// one per process.
struct site_environment
{
    static site_environment& instance();

    // A fresh synchronizer over the lists.
    orvix::libs::context_utils::context_synchronizer::ptr create_synchronizer();

    orvix::libs::core::core::ptr m_core;
    orvix::libs::core::events_loop::ptr m_loop;
    orvix::libs::core::events_loop::work::ptr m_work;
    site_lists m_lists;

private:
    site_environment();
};

}  // namespace kelvane_fuzz
