/*
 * Turns a JSON stream into a tree of config values. The constructor parses the whole text, then
 * walks it recursively. Every object becomes an entry in m_dictionaries and every array one in
 * m_arrays, while the values placed in their parents are built from those entries. For
 * {"a":{"b":[1,2]}} that makes two dictionaries, the root and a, and one array.
 */
#include "config_json_impl.h"

#include <stdexcept>

#include <boost/assert/source_location.hpp>
#include <boost/throw_exception.hpp>
#include <json/reader.h>

namespace orvix {
namespace libs {
namespace config {

template <>
std::unique_ptr<config> config::create<type::json>(std::istream& _stream)
{
    return std::make_unique<config_json_impl>(_stream);
}

config_json_impl::config_json_impl(std::istream& _stream)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    Json::Value root;
    std::string errors;
    // An unreadable stream gives an empty text, which the reader refuses too.
    if (!Json::parseFromStream(builder, _stream, &root, &errors)) {
        boost::throw_exception(std::runtime_error("Cannot parse json: " + errors), BOOST_CURRENT_LOCATION);
    }
    // The root must be added before any nested object, since get_root takes the front entry.
    m_dictionaries.emplace_back();
    processMembers(root, m_dictionaries.front());
}

object config_json_impl::get_root() const
{
    return m_dictionaries.front();
}

// An array root iterates its elements under the empty name, so only the first
// one is kept; a scalar root has no members.
void config_json_impl::processMembers(const Json::Value& _json, dictionary_impl& _parent)
{
    for (auto it = _json.begin(); it != _json.end(); ++it) {
        processValue(*it, it.name(), _parent);
    }
}

void config_json_impl::processValue(const Json::Value& _json, const std::string& _name, dictionary_impl& _parent)
{
    if (_json.isObject()) {
        m_dictionaries.emplace_back();
        // This reference, like _parent, is still used after the recursion has appended more
        // dictionaries, so m_dictionaries must be a container whose emplace_back keeps references
        // to its elements valid.
        dictionary_impl& child = m_dictionaries.back();
        _parent.add_value(_name, value_impl(static_cast<const dictionary&>(child)));
        processMembers(_json, child);
    } else if (_json.isArray()) {
        m_arrays.emplace_back();
        std::vector<value_impl>& elements = m_arrays.back();
        processArray(_json, elements);
        // Made only after processArray has filled the vector, because push_back may move the
        // elements while it grows.
        _parent.add_value(_name, value_impl(value::array(elements)));
    } else {
        _parent.add_value(_name, value_impl(_json));
    }
}

void config_json_impl::processArray(const Json::Value& _json, std::vector<value_impl>& _out)
{
    for (const Json::Value& element : _json) {
        if (element.isObject()) {
            m_dictionaries.emplace_back();
            dictionary_impl& child = m_dictionaries.back();
            // The child is linked while still empty and filled on the next line, so the value has
            // to refer to the stored dictionary, not copy it.
            _out.push_back(value_impl(static_cast<const dictionary&>(child)));
            processMembers(element, child);
        } else if (element.isArray()) {
            m_arrays.emplace_back();
            std::vector<value_impl>& elements = m_arrays.back();
            processArray(element, elements);
            _out.push_back(value_impl(value::array(elements)));
        } else {
            _out.push_back(value_impl(Json::Value(element)));
        }
    }
}

}  // namespace config
}  // namespace libs
}  // namespace orvix
