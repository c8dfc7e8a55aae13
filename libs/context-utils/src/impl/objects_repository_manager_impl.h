#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "context_initializer.h"
#include "context_updater.h"
#include "context_utils/object_info.h"
#include "context_utils/objects_repository_manager.h"
#include "core/source_location.h"
#include "core/timers.h"
#include "core/timestamp.h"
#include "json_value.h"

namespace orvix {
namespace libs {
namespace context_utils {

// The manager of the repository of one kind over the view implementation
// Impl. Construction blocks until the kind's whole list has arrived from the
// site server; then "notify" messages of the kind keep the repository
// current and a periodic timer reloads the whole list.
//
// The manager may outlive the loader and the dispatcher that it was made with
// (they belong to the synchronizer), and they may outlive it: its dispatcher
// callbacks and its pending reload answer do nothing once the manager is
// gone, and it stops reloading once the loader is gone.
template <typename T, typename Impl>
class objects_repository_manager_impl : public objects_repository_manager<T>
{
public:
    using object_implementation = Impl;
    using objects = typename objects_repository_manager<T>::objects;

    // The reload period until set_update_period is called.
    static constexpr std::chrono::minutes initial_update_period{30};

    objects_repository_manager_impl(const object_info& _info, context_initializer& _initializer,
                                    context_updater& _updater, orvix::libs::core::timers_manager& _timers)
        : m_info(_info)
        , m_initializer(_initializer)
        , m_initializer_lifetime(_initializer.get_lifetime())
        , m_lifetime(std::make_shared<const char>(0))
    {
        load(_initializer);
        register_callbacks(_updater);
        m_timer = _timers.create_periodic_timer(
            initial_update_period, "context_utils: zones updater",
            [this](orvix::libs::core::timer::time_point) { reload(); }, orvix::libs::core::source_location());
    }

    objects_repository_manager_impl(const objects_repository_manager_impl&) = delete;
    objects_repository_manager_impl& operator=(const objects_repository_manager_impl&) = delete;

    // Releases the pending reload request (its answer is dropped), then the
    // timer, then the repository.
    ~objects_repository_manager_impl() override = default;

    const objects& get_objects() const override { return m_objects; }

    void disable_timer() override { m_timer->stop(); }

    void set_update_period(std::chrono::nanoseconds _period) override { m_timer->reset(_period); }

private:
    // Every element must have a readable "updated_at" and "uid"; the first
    // that has not ends the construction with the view's exception.
    void load(context_initializer& _initializer)
    {
        _initializer.for_each_object_on_server(m_info, [this](const json_object& _object) {
            auto view = std::make_unique<Impl>(_object);
            const orvix::libs::core::timestamp updated_at = view->get_updated_at();
            m_objects.update_or_add(std::move(view), updated_at);
            return true;
        });
    }

    // "created" and "updated" alike replace the object of the uid or add it;
    // "deleted" removes it. A message that cannot be read throws and changes
    // nothing.
    void register_callbacks(context_updater& _updater)
    {
        std::weak_ptr<const void> alive = m_lifetime;
        auto store = [this, alive](const json_notify& _notify) {
            if (alive.expired()) {
                return;
            }
            auto view = std::make_unique<Impl>(_notify);
            const orvix::libs::core::timestamp updated_at = view->get_updated_at();
            m_objects.update_or_add(std::move(view), updated_at);
        };
        _updater.on_creating(m_info, store);
        _updater.on_updating(m_info, store);
        _updater.on_deleting(m_info, [this, alive](const json_notify& _notify) {
            if (alive.expired()) {
                return;
            }
            const Impl view(_notify);
            const orvix::libs::core::timestamp updated_at = view.get_updated_at();
            m_objects.remove(view.get_uid(), updated_at);
        });
    }

    // A timer tick: asks for the whole list; the answer of a previous tick
    // that has not arrived yet is abandoned.
    void reload()
    {
        if (m_initializer_lifetime.expired()) {
            // The loader went with its synchronizer: nothing can be reloaded any more.
            m_timer->stop();
            m_request.reset();
            return;
        }
        std::weak_ptr<const void> alive = m_lifetime;
        m_request = m_initializer.get_objects_async(m_info, [this, alive](boost::optional<json_answer> _answer) {
            // A failed request has been logged by the loader; the repository stays.
            if (alive.expired() || !_answer) {
                return;
            }
            apply_reload(*_answer);
        });
    }

    // The whole answer is read first; only then is the repository changed, so
    // that an answer that cannot be read leaves it as it was. Afterwards it
    // holds exactly the listed objects (of two with one uid, the later).
    void apply_reload(const json_answer& _answer)
    {
        std::vector<std::unique_ptr<Impl>> listed_objects;
        std::set<std::string> listed_uids;
        m_initializer.for_each_object(m_info, _answer, [&](const json_object& _object) {
            auto view = std::make_unique<Impl>(_object);
            listed_uids.insert(view->get_uid());
            listed_objects.push_back(std::move(view));
            return true;
        });

        const orvix::libs::core::timestamp now = orvix::libs::core::timestamp::current_time();
        for (auto& view : listed_objects) {
            m_objects.update_or_add(std::move(view), now);
        }
        m_objects.for_each([&](const T& _object) {
            const std::string uid = _object.get_uid();
            if (listed_uids.count(uid) == 0) {
                m_objects.remove(uid, now);
            }
            return true;
        });
    }

    objects m_objects;
    orvix::libs::core::periodic_timer::ptr m_timer;
    context_initializer::request_handle m_request;
    const object_info& m_info;
    context_initializer& m_initializer;
    std::weak_ptr<const void> m_initializer_lifetime;
    // Expires first when the manager is destroyed.
    std::shared_ptr<const char> m_lifetime;
};

template <typename T, typename Impl>
constexpr std::chrono::minutes objects_repository_manager_impl<T, Impl>::initial_update_period;

}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
