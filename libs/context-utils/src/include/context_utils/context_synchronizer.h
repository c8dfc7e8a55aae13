#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "context_utils/objects/node.h"
#include "context_utils/objects/qarn_anchor.h"
#include "context_utils/objects/sublocation.h"
#include "context_utils/objects/trackable_object.h"
#include "context_utils/objects/zone.h"
#include "context_utils/objects_repository_manager.h"
#include "context_utils/parsers/alarm.h"
#include "context_utils/parsers/pos.h"
#include "context_utils/parsers/trackable_object.h"
#include "context_utils/parsers/trackable_object_association.h"
#include "context_utils/parsers/trackable_object_groups.h"
#include "context_utils/parsers/zone.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "core/timestamp.h"

namespace orvix {
namespace libs {

namespace core {
namespace http {
class client;
}  // namespace http
}  // namespace core

namespace context_utils {

// The one entry point of the site context: feed it the bus's "notify"
// messages (and position messages if wanted); it hands out self-updating
// repository managers, calls registered callbacks with message parsers, and
// walks the site server's lists.
//
// Callbacks are kept one per kind and action: a new registration replaces
// the previous one, also that of a repository manager of the kind, and a
// manager made later replaces a registration made here. A parser handed to a
// callback is valid only during that call.
//
// Everything runs on the calling thread (the events loop's) and takes no
// lock. The make operations, initialize and the for_each_..._on_server
// operations block that thread until their lists have arrived (a failed
// request is retried every 5 seconds; a stopped events loop ends the wait with
// "Interrupted"). The HTTP client, the events loop and the logger must
// outlive the synchronizer; the managers it made may outlive it, but then no
// longer reload.
class context_synchronizer : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<context_synchronizer>;
    using zone_callback = std::function<void(parsers::zone&)>;
    using zone_deleting_callback = std::function<void(const std::string&, orvix::libs::core::timestamp)>;
    using bool_zone_callback = std::function<bool(parsers::zone&)>;
    using trackable_object_callback = std::function<void(parsers::trackable_object&)>;
    using trackable_object_deleting_callback = std::function<void(const std::string&, orvix::libs::core::timestamp)>;
    using bool_trackable_object_callback = std::function<bool(parsers::trackable_object&)>;
    using bool_alarm_callback = std::function<bool(parsers::alarm&)>;
    using pos_callback = std::function<void(parsers::pos&)>;
    using trackable_object_association_callback = std::function<void(parsers::trackable_object_association&)>;
    using trackable_object_groups_callback = std::function<void(parsers::trackable_object_groups&)>;
    using zones_ptr = std::unique_ptr<objects_repository_manager<objects::zone>>;
    using trackable_objects_ptr = std::unique_ptr<objects_repository_manager<objects::trackable_object>>;
    using qarn_anchors_ptr = std::unique_ptr<objects_repository_manager<objects::qarn_anchor>>;
    using sublocations_ptr = std::unique_ptr<objects_repository_manager<objects::sublocation>>;
    using nodes_ptr = std::unique_ptr<objects_repository_manager<objects::node>>;

    // How often the managers reload their whole list unless told otherwise.
    static constexpr std::chrono::hours default_update_period{3};

    // The library's records carry the component "context_utils", a child of
    // the given logger.
    static ptr create(orvix::libs::core::http::client& _http_client, orvix::libs::core::events_loop& _events_loop,
                      const orvix::libs::core::component_logger& _logger);

    virtual ~context_synchronizer() = default;

    // One "notify" message text.
    virtual void handle_notify(const std::string& _text) = 0;
    // Loads the zone and trackable object lists for the creating callbacks
    // registered here, if any.
    virtual void initialize() = 0;
    // One position message text.
    virtual void handle_pos(const std::string& _text) = 0;

    // Each make operation loads the kind's whole list before it returns; the
    // first reload comes one period later.
    virtual zones_ptr make_zones(std::chrono::nanoseconds _period = default_update_period) = 0;
    virtual void on_zone_creating(zone_callback _callback) = 0;
    virtual void on_zone_updating(zone_callback _callback) = 0;
    virtual void on_zone_deleting(zone_deleting_callback _callback) = 0;
    // True when every element was visited, false when the callback stopped
    // the walk.
    virtual bool for_each_zone_on_server(bool_zone_callback _callback) = 0;
    virtual trackable_objects_ptr make_trackable_objects(std::chrono::nanoseconds _period = default_update_period) = 0;
    virtual void on_trackable_object_creating(trackable_object_callback _callback) = 0;
    virtual void on_trackable_object_updating(trackable_object_callback _callback) = 0;
    virtual void on_trackable_object_deleting(trackable_object_deleting_callback _callback) = 0;
    virtual bool for_each_trackable_object_on_server(bool_trackable_object_callback _callback) = 0;
    virtual qarn_anchors_ptr make_qarn_anchors(std::chrono::nanoseconds _period = default_update_period) = 0;
    virtual sublocations_ptr make_sublocations(std::chrono::nanoseconds _period = default_update_period) = 0;
    virtual nodes_ptr make_nodes(std::chrono::nanoseconds _period = default_update_period) = 0;
    virtual bool for_each_alarm_on_server(bool_alarm_callback _callback) = 0;
    virtual void on_pos(pos_callback _callback) = 0;
    virtual void on_trackable_object_association_creating(trackable_object_association_callback _callback) = 0;
    virtual void on_trackable_object_association_updating(trackable_object_association_callback _callback) = 0;
    virtual void on_trackable_object_groups_updating(trackable_object_groups_callback _callback) = 0;
};

}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
