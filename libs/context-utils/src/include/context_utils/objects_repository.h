#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

#include "context_utils/timestamp.h"
#include "core/exception.h"
#include "core/utils.h"

namespace orvix {
namespace libs {
namespace context_utils {

// The site objects of one kind, keyed by uid (compared byte-wise). The
// repository owns one read-only view per uid. The last change of a uid wins:
// no operation compares the times it is given, which only go to the observers.
// Used on one thread only; it takes no lock.
template <typename T>
class objects_repository : private boost::noncopyable
{
public:
    using storage_type = std::unique_ptr<T>;
    using callback = std::function<bool(const T&)>;

    // Receives every change of the repository, in registration order.
    class observer
    {
    public:
        virtual ~observer() = default;
        virtual void on_object_added(const T& _object, orvix::libs::core::timestamp _ts) = 0;
        virtual void on_object_updated(const T& _object, orvix::libs::core::timestamp _ts) = 0;
        virtual void on_object_removed(const T& _object, orvix::libs::core::timestamp _ts) = 0;
    };

    class abstract_object_holder
    {
    public:
        explicit abstract_object_holder(storage_type _object)
            : m_object(std::move(_object))
        {
        }

        abstract_object_holder(abstract_object_holder&&) = default;
        abstract_object_holder& operator=(abstract_object_holder&&) = default;
        abstract_object_holder(const abstract_object_holder&) = delete;
        abstract_object_holder& operator=(const abstract_object_holder&) = delete;

        const T& get_object() const { return *m_object; }
        T& get_object() { return *m_object; }

        storage_type m_object;
        // While true, a removal only marks the object (see remove).
        bool m_dispatching_events = false;
        boost::optional<orvix::libs::core::timestamp> m_should_be_deleted;
    };

    using map_storage_type = abstract_object_holder;

    objects_repository() = default;

    // The object stored under the uid, or none. The reference is valid until
    // that entry is next replaced or removed (any "notify" message of the
    // kind or any reload may do so): use it at once, do not keep it.
    boost::optional<const T&> try_get(boost::string_view _uid) const
    {
        auto holder = orvix::libs::core::lookup(m_objects, _uid);
        if (!holder) {
            return boost::none;
        }
        return holder->get_object();
    }

    // The object stored under the uid; throws when there is none.
    const T& get(boost::string_view _uid) const
    {
        auto object = try_get(_uid);
        if (!object) {
            throw orvix::libs::core::exception("context-utils: no object with uid \"" + std::string(_uid) + "\"",
                                               CORE_LOCATION);
        }
        return *object;
    }

    bool is_exists(boost::string_view _uid) const { return m_objects.find(_uid) != m_objects.end(); }

    std::size_t size() const { return m_objects.size(); }

    // Visits the objects in ascending uid order and stops at the first false,
    // which it returns; true otherwise. The callback may remove the object it
    // was given, but no other.
    bool for_each(const callback& _callback) const
    {
        for (auto it = m_objects.begin(); it != m_objects.end();) {
            auto next = std::next(it);
            if (!_callback(it->second.get_object())) {
                return false;
            }
            it = next;
        }
        return true;
    }

    // Stores the object unless its uid is already stored, and returns the
    // stored one. A view that cannot read its uid throws and changes nothing.
    const T& add(storage_type _object, orvix::libs::core::timestamp _ts)
    {
        const std::string uid = _object->get_uid();
        auto it = m_objects.find(uid);
        if (it == m_objects.end()) {
            it = m_objects.emplace(uid, abstract_object_holder(std::move(_object))).first;
        }
        const T& stored = it->second.get_object();
        for (observer& each : m_observers) {
            each.on_object_added(stored, _ts);
        }
        return stored;
    }

    // Replaces the object stored under the object's uid, or adds it. A view
    // that cannot read its uid throws and changes nothing.
    void update_or_add(storage_type _object, orvix::libs::core::timestamp _ts)
    {
        const std::string& uid = _object->get_uid();
        auto it = m_objects.find(uid);
        if (it == m_objects.end()) {
            add(std::move(_object), _ts);
            return;
        }
        it->second.m_object = std::move(_object);
        const T& stored = it->second.get_object();
        for (observer& each : m_observers) {
            each.on_object_updated(stored, _ts);
        }
    }

    // Removes the object of the uid; an unknown uid changes nothing.
    void remove(const std::string& _uid, orvix::libs::core::timestamp _ts)
    {
        auto it = m_objects.find(_uid);
        if (it == m_objects.end()) {
            return;
        }
        if (it->second.m_dispatching_events) {
            it->second.m_should_be_deleted = _ts;
            return;
        }
        for (observer& each : m_observers) {
            each.on_object_removed(it->second.get_object(), _ts);
        }
        m_objects.erase(it);
    }

private:
    std::map<std::string, abstract_object_holder, std::less<void>> m_objects;
    std::vector<std::reference_wrapper<observer>> m_observers;
};

}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
