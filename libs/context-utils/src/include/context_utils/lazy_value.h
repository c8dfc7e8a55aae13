#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <json/value.h>

#include "context_utils/timestamp.h"
#include "core/exception.h"

namespace orvix {
namespace libs {
namespace context_utils {

struct utils
{
    // The failure of a member conversion: "\"<description or key>\" is not
    // <type name>!". Every conversion failure carries this one location.
    static orvix::libs::core::exception make_exception(const char* _key, const char* _description,
                                                       const char* _type_name)
    {
        std::string message = "\"";
        message += _description != nullptr ? _description : _key;
        message += "\" is not ";
        message += _type_name;
        message += "!";
        return orvix::libs::core::exception(std::move(message), CORE_LOCATION);
    }
};

namespace detail {

// The scalar converters differ only in their test, their reader and their
// type text; string results are handed out by reference into the cache.
template <typename Derived, typename Storage, typename Return>
struct scalar_value
{
    using storage_type = Storage;
    using return_type = Return;

    static storage_type convert(const Json::Value& _value, const char* _key, const char* _description)
    {
        boost::optional<storage_type> result = Derived::try_convert(_value);
        if (!result) {
            throw utils::make_exception(_key, _description, Derived::type_name());
        }
        return std::move(*result);
    }

    static return_type get_from_storage(const storage_type& _storage) { return _storage; }
};

}  // namespace detail

struct string_value : detail::scalar_value<string_value, std::string, const std::string&>
{
    static const char* type_name() { return "a string"; }
    static boost::optional<std::string> try_convert(const Json::Value& _value)
    {
        return _value.isString() ? boost::optional<std::string>(_value.asString()) : boost::optional<std::string>();
    }
};

struct bool_value : detail::scalar_value<bool_value, bool, bool>
{
    static const char* type_name() { return "a bool"; }
    static boost::optional<bool> try_convert(const Json::Value& _value)
    {
        return _value.isBool() ? boost::optional<bool>(_value.asBool()) : boost::optional<bool>();
    }
};

// An integer in the int range, or a real with an integral value in it.
struct int_value : detail::scalar_value<int_value, int, int>
{
    static const char* type_name() { return "an int"; }
    static boost::optional<int> try_convert(const Json::Value& _value)
    {
        return _value.isInt() ? boost::optional<int>(_value.asInt()) : boost::optional<int>();
    }
};

// An integer in the unsigned int range, or a real with an integral value in it.
struct uint_value : detail::scalar_value<uint_value, unsigned int, unsigned int>
{
    static const char* type_name() { return "an unsigned int"; }
    static boost::optional<unsigned int> try_convert(const Json::Value& _value)
    {
        return _value.isUInt() ? boost::optional<unsigned int>(_value.asUInt()) : boost::optional<unsigned int>();
    }
};

// Any number read as int, a real truncated toward zero; a number outside the
// int range fails with the JSON library's range error.
struct numeric_value : detail::scalar_value<numeric_value, int, int>
{
    static const char* type_name() { return "a number"; }
    static boost::optional<int> try_convert(const Json::Value& _value)
    {
        return _value.isNumeric() ? boost::optional<int>(_value.asInt()) : boost::optional<int>();
    }
};

// Any number read as unsigned int, a real truncated toward zero; a negative
// number or one above the unsigned int range fails with the JSON library's
// range error.
struct unumeric_value : detail::scalar_value<unumeric_value, unsigned int, unsigned int>
{
    static const char* type_name() { return "an unsigned number"; }
    static boost::optional<unsigned int> try_convert(const Json::Value& _value)
    {
        return _value.isNumeric() ? boost::optional<unsigned int>(_value.asUInt()) : boost::optional<unsigned int>();
    }
};

// A time text in the form orvix::libs::core::timestamp reads.
struct timestamp_value
{
    using storage_type = orvix::libs::core::timestamp;
    using return_type = orvix::libs::context_utils::timestamp;

    static storage_type convert(const Json::Value& _value, const char* _key, const char* _description)
    {
        const std::string text = string_value::convert(_value, _key, _description);
        boost::optional<storage_type> result = orvix::libs::core::timestamp::try_parse(text);
        if (!result) {
            std::string message = "failed to parse timestamp: \"";
            message += _description != nullptr ? _description : _key;
            message += "\"";
            throw orvix::libs::core::exception(std::move(message), CORE_LOCATION);
        }
        return *result;
    }

    static boost::optional<storage_type> try_convert(const Json::Value& _value)
    {
        if (!_value.isString()) {
            return boost::none;
        }
        return orvix::libs::core::timestamp::try_parse(_value.asString());
    }

    static return_type get_from_storage(const storage_type& _storage) { return _storage; }
};

// A nested JSON object, made into the nested view Implementation, which refers
// to that very JSON value; handed out as its Interface.
template <typename Interface, typename Implementation>
struct object_value
{
    using storage_type = Implementation;
    using return_type = const Interface&;

    static storage_type convert(const Json::Value& _value, const char* _key, const char* _description)
    {
        if (!_value.isObject()) {
            throw utils::make_exception(_key, _description, "an object");
        }
        return Implementation(_value);
    }

    static boost::optional<storage_type> try_convert(const Json::Value& _value)
    {
        if (!_value.isObject()) {
            return boost::none;
        }
        return boost::optional<storage_type>(boost::in_place_init, _value);
    }

    static return_type get_from_storage(const storage_type& _storage) { return _storage; }
};

// Sorts ascending with the element type's operator<; duplicates stay.
struct sort_values
{
    template <typename Container>
    static void sort(Container& _container)
    {
        std::sort(_container.begin(), _container.end());
    }
};

// Keeps the JSON array order.
struct do_not_sort_values
{
    template <typename Container>
    static void sort(Container&)
    {
    }
};

// A JSON array whose elements are converted one by one; elements that do not
// convert are skipped silently.
template <typename StoredValuePolicy, typename SortPolicy>
struct array_value
{
    using _type = typename StoredValuePolicy::storage_type;
    using storage_type = std::vector<_type>;
    using return_type = const storage_type&;

    static storage_type convert(const Json::Value& _value, const char* _key, const char* _description)
    {
        boost::optional<storage_type> result = try_convert(_value);
        if (!result) {
            throw utils::make_exception(_key, _description, "an array");
        }
        return std::move(*result);
    }

    static boost::optional<storage_type> try_convert(const Json::Value& _value)
    {
        if (!_value.isArray()) {
            return boost::none;
        }
        storage_type result;
        result.reserve(_value.size());
        for (const Json::Value& element : _value) {
            boost::optional<_type> converted = StoredValuePolicy::try_convert(element);
            if (converted) {
                result.emplace_back(std::move(*converted));
            }
        }
        SortPolicy::sort(result);
        return result;
    }

    static return_type get_from_storage(const storage_type& _storage) { return _storage; }
};

// A member that may be missing, null or of another kind: it then reads as
// empty. Never throws an error of its own.
template <typename InnerValuePolicy>
struct optional_value
{
    using storage_type = boost::optional<typename InnerValuePolicy::storage_type>;
    using return_type = boost::optional<typename InnerValuePolicy::return_type>;

    static storage_type convert(const Json::Value& _value, const char*, const char*)
    {
        return InnerValuePolicy::try_convert(_value);
    }

    static boost::optional<storage_type> try_convert(const Json::Value& _value)
    {
        return boost::optional<storage_type>(InnerValuePolicy::try_convert(_value));
    }

    static return_type get_from_storage(const storage_type& _storage)
    {
        return _storage ? return_type(InnerValuePolicy::get_from_storage(*_storage)) : return_type();
    }
};

// A one-member cache: the member is converted on the first successful get and
// every later get answers from the cache. A failed conversion leaves the cache
// empty, so the next get tries again.
template <typename ValuePolicy>
class lazy_value
{
public:
    using return_type = typename ValuePolicy::return_type;

    // _object is the JSON object holding the member (a missing member and a
    // null _object read as null); _description, when not null, names the
    // member in error messages instead of _key.
    return_type get(const Json::Value& _object, const char* _key, const char* _description = nullptr) const
    {
        if (!m_value) {
            m_value.emplace(ValuePolicy::convert(_object[_key], _key, _description));
        }
        return ValuePolicy::get_from_storage(*m_value);
    }

private:
    mutable boost::optional<typename ValuePolicy::storage_type> m_value;
};

}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
