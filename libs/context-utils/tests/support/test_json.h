#pragma once

#include <functional>
#include <ostream>
#include <string>

#include <boost/optional.hpp>
#include <json/value.h>

namespace context_utils_test {

// The JSON value of a text; a text that is not JSON fails the test program.
Json::Value parse_json(const std::string& _text);

// What a call threw, told apart by the families the site context uses.
struct failure
{
    enum class kind
    {
        none,         // nothing was thrown
        core,         // orvix::libs::core::exception: its message
        logic,        // std::logic_error: its what()
        json,         // the JSON library's own errors: their what()
        other
    };
    kind m_kind = kind::none;
    std::string m_text;

    bool operator==(const failure& _other) const { return m_kind == _other.m_kind && m_text == _other.m_text; }
};

std::ostream& operator<<(std::ostream& _os, const failure& _failure);

failure failure_of(const std::function<void()>& _call);

inline failure no_failure() { return {}; }
inline failure core_error(std::string _text) { return {failure::kind::core, std::move(_text)}; }
inline failure logic_error(std::string _text) { return {failure::kind::logic, std::move(_text)}; }

// A copy of an optional text that the views hand out by reference.
inline boost::optional<std::string> copied(const boost::optional<const std::string&>& _text)
{
    return _text ? boost::optional<std::string>(*_text) : boost::none;
}

// Whether the call failed in the JSON library (its text is not compared).
bool fails_in_json_library(const std::function<void()>& _call);

}  // namespace context_utils_test
