/*
 * Connects users' callbacks and repository managers to two sources of objects: the dispatcher, fed
 * with message texts through handle_notify and handle_pos, and the loader, which reads from the
 * site server. A registration first goes through a wrapper builder that turns raw JSON into a
 * parser for the user; the wrapped callback is then handed to the dispatcher, to the loader or to
 * both. The make_ methods share make_manager, which gives each new manager that same dispatcher
 * and loader. Nothing is caught here, so an exception from a parser or a user's callback passes on
 * to whoever called the wrapper.
 */
#include "context_synchronizer_impl.h"

#include <utility>

#include <boost/optional.hpp>
#include <json/value.h>

#include "core/exception.h"
#include "objects/node_impl.h"
#include "objects/qarn_anchor_impl.h"
#include "objects/sublocation_impl.h"
#include "objects/trackable_object_impl.h"
#include "objects/zone_impl.h"
#include "objects_repository_manager_impl.h"
#include "parsers/alarm_impl.h"
#include "parsers/pos_impl.h"
#include "parsers/trackable_object_association_impl.h"
#include "parsers/trackable_object_groups_impl.h"
#include "parsers/trackable_object_impl.h"
#include "parsers/zone_impl.h"

namespace orvix {
namespace libs {
namespace context_utils {

// Before C++17 a static constexpr member needs this definition outside the class as soon as
// something binds a reference to it, as the conversion to std::chrono::nanoseconds does; without
// it such a use fails to link.
constexpr std::chrono::hours context_synchronizer::default_update_period;

namespace {

using orvix::libs::core::timestamp;

// The changed object of a "notify" message.
const Json::Value& plist_of(const json_notify& _notify)
{
    // The const operator[] gives a null value when "plist" is missing and inserts nothing. The
    // result refers into the message, so it must not be kept longer than _notify.
    return _notify.get_json()["plist"];
}

// The wrapper that _make builds around a user's callback; an empty user
// callback gives an empty wrapper, which clears the place it is registered in.
template <typename Wrapper, typename Callback, typename Make>
Wrapper wrap(Callback _callback, Make _make)
{
    // Tested before wrapping, because a lambda around an empty callback would itself count as a
    // set callback: the dispatcher would call it and std::bad_function_call would follow.
    if (!_callback) {
        return Wrapper();
    }
    return _make(std::move(_callback));
}

// A parser over the "plist" of a message, with the whole message as its notify.
template <typename Parser, typename Callback>
context_updater::callback message_parser_callback(Callback _callback)
{
    return wrap<context_updater::callback>(std::move(_callback), [](Callback _user) {
        return [user = std::move(_user)](const json_notify& _notify) {
            // The parser is a local built anew for each message and destroyed when the user's
            // callback returns, so a callback must copy out what it wants to keep.
            Parser parser(plist_of(_notify), boost::optional<const Json::Value&>(_notify.get_json()));
            user(parser);
        };
    });
}

// A parser over the "plist" of a message and the whole message (object
// associations and groups).
template <typename Parser, typename Callback>
context_updater::callback plist_parser_callback(Callback _callback)
{
    return wrap<context_updater::callback>(std::move(_callback), [](Callback _user) {
        return [user = std::move(_user)](const json_notify& _notify) {
            Parser parser(plist_of(_notify), _notify.get_json());
            user(parser);
        };
    });
}

// The deleted object's uid and the instant of the message ("ts" seconds plus
// "ms" milliseconds); "ts", "ms" and "uid" are read in this order, all before
// the callback is called.
template <typename Parser, typename Callback>
context_updater::callback deleting_parser_callback(Callback _callback)
{
    return wrap<context_updater::callback>(std::move(_callback), [](Callback _user) {
        return [user = std::move(_user)](const json_notify& _notify) {
            Parser parser(plist_of(_notify), boost::optional<const Json::Value&>(_notify.get_json()));
            // With "ts" 1700000000 and "ms" 250 the callback gets timestamp(1700000000, 250). A
            // getter that throws leaves the user's callback uncalled.
            const unsigned int seconds = parser.get_ts();
            const unsigned int milliseconds = parser.get_ms();
            const timestamp ts(static_cast<time_t>(seconds), milliseconds);
            const std::string uid = parser.get_uid();
            user(uid, ts);
        };
    });
}

// A parser over one list element, without a notify.
template <typename Parser, typename Callback>
context_initializer::callback element_parser_callback(Callback _callback)
{
    return wrap<context_initializer::callback>(std::move(_callback), [](Callback _user) {
        return [user = std::move(_user)](const json_object& _object) {
            // A list element is the object itself, with no "plist" and no message around it, hence
            // boost::none.
            Parser parser(_object.get_json(), boost::none);
            user(parser);
        };
    });
}

// Like element_parser_callback, but the user's bool goes back unchanged to the caller of the
// wrapper.
template <typename Parser, typename Callback>
context_initializer::bool_callback bool_element_parser_callback(Callback _callback)
{
    return wrap<context_initializer::bool_callback>(std::move(_callback), [](Callback _user) {
        return [user = std::move(_user)](const json_object& _object) {
            Parser parser(_object.get_json(), boost::none);
            return user(parser);
        };
    });
}

}  // namespace

// The client and the events loop are kept by reference, so both must outlive the returned object.
context_synchronizer::ptr context_synchronizer::create(orvix::libs::core::http::client& _http_client,
                                                       orvix::libs::core::events_loop& _events_loop,
                                                       const orvix::libs::core::component_logger& _logger)
{
    return std::make_unique<context_synchronizer_impl>(_http_client, _events_loop, _logger);
}

// Members are initialised in the order of their declaration in the class, not of this list. The
// loader's construction dereferences m_logger, so m_logger has to stay declared before
// m_context_initializer.
context_synchronizer_impl::context_synchronizer_impl(orvix::libs::core::http::client& _http_client,
                                                     orvix::libs::core::events_loop& _events_loop,
                                                     const orvix::libs::core::component_logger& _logger)
    : m_http_client(_http_client)
    , m_events_loop(_events_loop)
    , m_logger(_logger.component("context_utils"))
    , m_context_updater(std::make_unique<context_updater>())
    , m_context_initializer(std::make_unique<context_initializer>(m_http_client, m_events_loop, *m_logger))
{
}

// The loader was given a reference to the logger, so it goes before the logger does. The explicit
// resets keep this order independent of how the members are declared.
context_synchronizer_impl::~context_synchronizer_impl()
{
    m_context_initializer.reset();
    m_context_updater.reset();
    m_logger.reset();
}

void context_synchronizer_impl::handle_notify(const std::string& _text)
{
    m_context_updater->handle_notify(_text);
}

void context_synchronizer_impl::initialize()
{
    m_context_initializer->initialize();
}

void context_synchronizer_impl::handle_pos(const std::string& _text)
{
    m_context_updater->handle_pos(_text);
}

// T is the interface that the caller sees and Impl the class that the manager builds its objects
// from. The template is defined in this source file, so the make_ methods that instantiate it
// belong here too.
template <typename T, typename Impl>
std::unique_ptr<objects_repository_manager<T>> context_synchronizer_impl::make_manager(
    const object_info& _info, std::chrono::nanoseconds _period)
{
    // Tested first, so that a refused period leaves no registration behind.
    if (_period <= std::chrono::nanoseconds::zero()) {
        // Zero and negative periods both end here, while one nanosecond is accepted.
        throw orvix::libs::core::exception("context-utils: the update period of \"" + _info.m_rest_json_name +
                                               "\" must be greater than zero",
                                           CORE_LOCATION);
    }
    orvix::libs::core::timers_manager& timers = m_events_loop.get_timers();
    auto manager = std::make_unique<objects_repository_manager_impl<T, Impl>>(_info, *m_context_initializer,
                                                                              *m_context_updater, timers);
    // The manager is already owned by the unique_ptr, so it is destroyed again if setting the
    // period throws.
    manager->set_update_period(_period);
    return manager;
}

context_synchronizer::zones_ptr context_synchronizer_impl::make_zones(std::chrono::nanoseconds _period)
{
    return make_manager<objects::zone, objects::zone_impl>(object_infos::zone, _period);
}

context_synchronizer::trackable_objects_ptr context_synchronizer_impl::make_trackable_objects(
    std::chrono::nanoseconds _period)
{
    return make_manager<objects::trackable_object, objects::trackable_object_impl>(object_infos::trackable_object,
                                                                                   _period);
}

context_synchronizer::qarn_anchors_ptr context_synchronizer_impl::make_qarn_anchors(std::chrono::nanoseconds _period)
{
    return make_manager<objects::qarn_anchor, objects::qarn_anchor_impl>(object_infos::qarn_anchor, _period);
}

context_synchronizer::sublocations_ptr context_synchronizer_impl::make_sublocations(std::chrono::nanoseconds _period)
{
    return make_manager<objects::sublocation, objects::sublocation_impl>(object_infos::sublocation, _period);
}

context_synchronizer::nodes_ptr context_synchronizer_impl::make_nodes(std::chrono::nanoseconds _period)
{
    return make_manager<objects::node, objects::node_impl>(object_infos::node, _period);
}

// A zone can become known in two ways, by a "created" message or by loading from the site server,
// so the callback goes to both sources. The first call takes a copy and only the second moves;
// swapping the copy and the move would leave one source with a moved-from callback. An empty
// callback gives both sources an empty wrapper.
void context_synchronizer_impl::on_zone_creating(zone_callback _callback)
{
    m_context_updater->on_zone_creating(message_parser_callback<parsers::zone_impl>(_callback));
    m_context_initializer->on_zone_creating(element_parser_callback<parsers::zone_impl>(std::move(_callback)));
}

// Goes to the dispatcher alone: a zone read by the loader is reported through the creating
// callback, not through this one.
void context_synchronizer_impl::on_zone_updating(zone_callback _callback)
{
    m_context_updater->on_zone_updating(message_parser_callback<parsers::zone_impl>(std::move(_callback)));
}

// The user gets the uid and the instant of the message instead of a parser.
void context_synchronizer_impl::on_zone_deleting(zone_deleting_callback _callback)
{
    m_context_updater->on_zone_deleting(deleting_parser_callback<parsers::zone_impl>(std::move(_callback)));
}

// The callback serves this one call and takes no place in the dispatcher; the loader's result is
// returned as it is.
bool context_synchronizer_impl::for_each_zone_on_server(bool_zone_callback _callback)
{
    return m_context_initializer->for_each_object_on_server(
        object_infos::zone, bool_element_parser_callback<parsers::zone_impl>(std::move(_callback)));
}

// Registered with both sources as for zones, with the copy again made before the move.
void context_synchronizer_impl::on_trackable_object_creating(trackable_object_callback _callback)
{
    m_context_updater->on_trackable_object_creating(
        message_parser_callback<parsers::trackable_object_impl>(_callback));
    m_context_initializer->on_trackable_object_creating(
        element_parser_callback<parsers::trackable_object_impl>(std::move(_callback)));
}

void context_synchronizer_impl::on_trackable_object_updating(trackable_object_callback _callback)
{
    m_context_updater->on_trackable_object_updating(
        message_parser_callback<parsers::trackable_object_impl>(std::move(_callback)));
}

void context_synchronizer_impl::on_trackable_object_deleting(trackable_object_deleting_callback _callback)
{
    m_context_updater->on_trackable_object_deleting(
        deleting_parser_callback<parsers::trackable_object_impl>(std::move(_callback)));
}

bool context_synchronizer_impl::for_each_trackable_object_on_server(bool_trackable_object_callback _callback)
{
    return m_context_initializer->for_each_object_on_server(
        object_infos::trackable_object,
        bool_element_parser_callback<parsers::trackable_object_impl>(std::move(_callback)));
}

// Alarms have no places in the dispatcher, so this walk over the server's list is the only alarm
// method of the class.
bool context_synchronizer_impl::for_each_alarm_on_server(bool_alarm_callback _callback)
{
    return m_context_initializer->for_each_object_on_server(
        object_infos::alarm, bool_element_parser_callback<parsers::alarm_impl>(std::move(_callback)));
}

// The parser reads the whole message rather than its "plist", which is why the shared builders are
// not used. These messages arrive through handle_pos, not handle_notify.
void context_synchronizer_impl::on_pos(pos_callback _callback)
{
    m_context_updater->on_pos(wrap<context_updater::callback>(std::move(_callback), [](pos_callback _user) {
        return [user = std::move(_user)](const json_notify& _notify) {
            parsers::pos_impl parser(_notify.get_json());
            user(parser);
        };
    }));
}

// Unlike zones and trackable objects, associations are registered with the dispatcher only, so the
// loader never reports them through this callback.
void context_synchronizer_impl::on_trackable_object_association_creating(
    trackable_object_association_callback _callback)
{
    m_context_updater->on_trackable_object_association_creating(
        plist_parser_callback<parsers::trackable_object_association_impl>(std::move(_callback)));
}

void context_synchronizer_impl::on_trackable_object_association_updating(
    trackable_object_association_callback _callback)
{
    m_context_updater->on_trackable_object_association_updating(
        plist_parser_callback<parsers::trackable_object_association_impl>(std::move(_callback)));
}

// Groups have just this one registration; the dispatcher ignores their "created" and "deleted"
// messages.
void context_synchronizer_impl::on_trackable_object_groups_updating(trackable_object_groups_callback _callback)
{
    m_context_updater->on_trackable_object_groups_updating(
        plist_parser_callback<parsers::trackable_object_groups_impl>(std::move(_callback)));
}

}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
