#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "context_initializer.h"
#include "context_updater.h"
#include "context_utils/object_info.h"
#include "context_utils/objects/trackable_object.h"
#include "context_utils/objects_repository_manager.h"
#include "core/logger.h"
#include "core/source_location.h"
#include "core/timers.h"
#include "core/timestamp.h"
#include "json_value.h"

namespace orvix {
namespace libs {
namespace context_utils {

namespace detail {

// Members that the readers of a kind take for granted in a stored object,
// besides its uid and time of change: the connector builds every position
// record with its trackable object's project and company, and reads them
// without expecting a failure. Throw the view's error when unreadable.
inline void read_required_members(const objects::trackable_object& _object)
{
    _object.get_project_uid();
    _object.get_company_uid();
}

template <typename T>
void read_required_members(const T&)
{
}

}  // namespace detail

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
    // What every stored object must have: a readable time of change and uid
    // ("updated_at" for a list element, "ms" and "ts" of a message, read in
    // that order), and the members its readers rely on. Throws the view's
    // error otherwise; returns the uid.
    static const std::string& check_readable(const Impl& _view)
    {
        _view.get_updated_at();
        const std::string& uid = _view.get_uid();
        detail::read_required_members(static_cast<const T&>(_view));
        return uid;
    }

    // An element that cannot be stored is left out with an error line that
    // names its uid (or its place in the list, when the uid is what is
    // unreadable); the rest of the list is stored. One bad object must not
    // keep the manager from being made.
    void load(context_initializer& _initializer)
    {
        std::size_t index = 0;
        _initializer.for_each_object_on_server(m_info, [this, &_initializer, &index](const json_object& _object) {
            auto view = std::make_unique<Impl>(_object);
            if (readable_or_logged(*view, index++, _initializer.get_logger())) {
                const orvix::libs::core::timestamp updated_at = view->get_updated_at();
                m_objects.update_or_add(std::move(view), updated_at);
            }
            return true;
        });
    }

    // Whether the element can be stored; logs why not.
    bool readable_or_logged(const Impl& _view, std::size_t _index,
                            const orvix::libs::core::component_logger& _logger) const
    {
        try {
            check_readable(_view);
            return true;
        } catch (const std::exception& e) {
            log_left_out(_view, _index, e, _logger);
            return false;
        }
    }

    void log_left_out(const Impl& _view, std::size_t _index, const std::exception& _error,
                      const orvix::libs::core::component_logger& _logger) const
    {
        std::string element;
        try {
            element = '"' + _view.get_uid() + '"';
        } catch (const std::exception&) {
            element = std::to_string(_index);
        }
        _logger.error("\"%1%\" element %2% left out: %3%").location(CORE_LOCATION)
            % m_info.m_rest_json_name % element % _error.what();
    }

    // "created" and "updated" alike replace the object of the uid or add it;
    // "deleted" removes it. A message that cannot be read throws and changes
    // nothing: an object that cannot be stored leaves the one stored before.
    void register_callbacks(context_updater& _updater)
    {
        std::weak_ptr<const void> alive = m_lifetime;
        auto store = [this, alive](const json_notify& _notify) {
            if (alive.expired()) {
                return;
            }
            auto view = std::make_unique<Impl>(_notify);
            check_readable(*view);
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
    // holds exactly the listed objects (of two with one uid, the later). An
    // element that cannot be stored is left out as in the initial load; when
    // its uid is readable, the object stored under it stays.
    void apply_reload(const json_answer& _answer)
    {
        std::vector<std::unique_ptr<Impl>> listed_objects;
        std::set<std::string> listed_uids;
        std::size_t index = 0;
        m_initializer.for_each_object(m_info, _answer, [&](const json_object& _object) {
            auto view = std::make_unique<Impl>(_object);
            if (readable_or_logged(*view, index++, m_initializer.get_logger())) {
                listed_uids.insert(view->get_uid());
                listed_objects.push_back(std::move(view));
            } else if (const auto uid = readable_uid(*view)) {
                listed_uids.insert(*uid);
            }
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

    static boost::optional<std::string> readable_uid(const Impl& _view)
    {
        try {
            return _view.get_uid();
        } catch (const std::exception&) {
            return boost::none;
        }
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
