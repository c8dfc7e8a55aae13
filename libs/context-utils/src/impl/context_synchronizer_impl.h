/*
 * Declares the synchronizer that context_synchronizer::create returns. Message texts go in through
 * handle_notify and handle_pos and reach the on_ callbacks by way of the dispatcher, while
 * creating callbacks for zones and trackable objects are also given to the loader. Registrations
 * should come before the messages they are meant for, since a message without a callback is
 * dropped and not stored.
 */
#pragma once

#include <memory>
#include <string>

#include "context_initializer.h"
#include "context_updater.h"
#include "context_utils/context_synchronizer.h"

namespace orvix {
namespace libs {
namespace context_utils {

// Wires the repository managers and the parser callbacks to the "notify"
// dispatcher and the site-server loader that it owns; adds no behaviour of
// its own.
class context_synchronizer_impl : public context_synchronizer
{
public:
    context_synchronizer_impl(orvix::libs::core::http::client& _http_client,
                              orvix::libs::core::events_loop& _events_loop,
                              const orvix::libs::core::component_logger& _logger);
    // Releases the loader, the dispatcher and the logger, in this order.
    ~context_synchronizer_impl() override;

    // Calls the matching callback before returning, on the caller's thread.
    void handle_notify(const std::string& _text) override;
    void initialize() override;
    void handle_pos(const std::string& _text) override;

    // Each make_ method throws if _period is zero or negative.
    zones_ptr make_zones(std::chrono::nanoseconds _period) override;
    // Replaces the zone creating callback set before; callbacks do not add up.
    void on_zone_creating(zone_callback _callback) override;
    void on_zone_updating(zone_callback _callback) override;
    void on_zone_deleting(zone_deleting_callback _callback) override;
    bool for_each_zone_on_server(bool_zone_callback _callback) override;
    trackable_objects_ptr make_trackable_objects(std::chrono::nanoseconds _period) override;
    void on_trackable_object_creating(trackable_object_callback _callback) override;
    void on_trackable_object_updating(trackable_object_callback _callback) override;
    void on_trackable_object_deleting(trackable_object_deleting_callback _callback) override;
    bool for_each_trackable_object_on_server(bool_trackable_object_callback _callback) override;
    qarn_anchors_ptr make_qarn_anchors(std::chrono::nanoseconds _period) override;
    sublocations_ptr make_sublocations(std::chrono::nanoseconds _period) override;
    nodes_ptr make_nodes(std::chrono::nanoseconds _period) override;
    bool for_each_alarm_on_server(bool_alarm_callback _callback) override;
    void on_pos(pos_callback _callback) override;
    void on_trackable_object_association_creating(trackable_object_association_callback _callback) override;
    void on_trackable_object_association_updating(trackable_object_association_callback _callback) override;
    void on_trackable_object_groups_updating(trackable_object_groups_callback _callback) override;

private:
    // Common body of the make_ methods, defined in the source file.
    template <typename T, typename Impl>
    std::unique_ptr<objects_repository_manager<T>> make_manager(const object_info& _info,
                                                                std::chrono::nanoseconds _period);

    // Not owned; the client and the loop must outlive this object.
    orvix::libs::core::http::client& m_http_client;
    orvix::libs::core::events_loop& m_events_loop;
    // Must stay declared before m_context_initializer, whose construction uses it.
    orvix::libs::core::component_logger::ptr m_logger;
    // Also handed by reference to the managers' constructors, together with the loader.
    std::unique_ptr<context_updater> m_context_updater;
    std::unique_ptr<context_initializer> m_context_initializer;
};

}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
