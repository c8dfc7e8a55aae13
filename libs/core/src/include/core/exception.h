#pragma once

#include <exception>
#include <ostream>
#include <sstream>
#include <string>

#include "core/source_location.h"

namespace orvix {
namespace libs {
namespace core {

// Base of every exception the system raises itself: it carries the throw site.
class located_exception : public std::exception
{
public:
    explicit located_exception(source_location _source_location)
        : m_source_location(_source_location)
    {
    }

    const char* what() const noexcept override
    {
        try {
            std::ostringstream stream;
            describe(stream);
            m_what = stream.str();
        } catch (...) {
            m_what.clear();
        }
        return m_what.c_str();
    }

    // The short source path, ":" and the line.
    virtual std::ostream& describe(std::ostream& _os) const
    {
        return _os << m_source_location.short_file() << ':' << m_source_location.line();
    }

    source_location get_source_location() const { return m_source_location; }

private:
    source_location m_source_location;
    mutable std::string m_what;
};

// An exception with a message: "<short path>:<line> <message>".
class exception : public located_exception
{
public:
    exception(std::string _message, source_location _source_location)
        : located_exception(_source_location)
        , m_str_error(std::move(_message))
    {
    }

    std::ostream& describe(std::ostream& _os) const override
    {
        return located_exception::describe(_os) << ' ' << m_str_error;
    }

    const std::string& get_string_error() const { return m_str_error; }

private:
    std::string m_str_error;
};

// Thrown by CORE_CHECK: "check failed: " and the condition's source text.
class check_failed_exception : public exception
{
public:
    check_failed_exception(std::string _condition, source_location _source_location)
        : exception("check failed: " + _condition, _source_location)
    {
    }
};

// The describe text of a located exception.
inline std::string exception_to_string(const located_exception& _e)
{
    std::ostringstream stream;
    _e.describe(stream);
    return stream.str();
}

// Classifies the exception being handled; call only inside a catch block.
inline std::string exception_to_string()
{
    try {
        throw;
    } catch (const located_exception& e) {
        return exception_to_string(e);
    } catch (const std::exception& e) {
        return std::string("std::exception::what(): ") + e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

}  // namespace core
}  // namespace libs
}  // namespace orvix

#define CORE_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            throw ::orvix::libs::core::check_failed_exception(#condition, CORE_LOCATION);         \
        }                                                                                         \
    } while (false)
