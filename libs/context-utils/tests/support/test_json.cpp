/*
 * Turns JSON text into values for tests, and turns what a call throws into a comparable and
 * printable value, so that one EXPECT_EQ checks both the kind and the text of an error.
 */
#include "support/test_json.h"

#include <memory>
#include <stdexcept>

#include <json/reader.h>

#include "core/exception.h"

namespace context_utils_test {

Json::Value parse_json(const std::string& _text)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value result;
    std::string errors;
    // The end pointer bounds the text, and the parser's messages go into the exception with the
    // text itself.
    if (!reader->parse(_text.data(), _text.data() + _text.size(), &result, &errors)) {
        throw std::runtime_error("test JSON does not parse: " + errors + " in " + _text);
    }
    return result;
}

std::ostream& operator<<(std::ostream& _os, const failure& _failure)
{
    switch (_failure.m_kind) {
    case failure::kind::none:
        return _os << "no exception";
    case failure::kind::core:
        return _os << "core exception \"" << _failure.m_text << "\"";
    case failure::kind::logic:
        return _os << "std::logic_error \"" << _failure.m_text << "\"";
    case failure::kind::json:
        return _os << "JSON library error \"" << _failure.m_text << "\"";
    case failure::kind::other:
        return _os << "other exception \"" << _failure.m_text << "\"";
    }
    // Reached just for a value outside the enumeration.
    return _os;
}

failure failure_of(const std::function<void()>& _call)
{
    try {
        // Handlers are tried in order, so std::exception, the base of the others from the standard
        // and JSON libraries, must stay last. Something thrown that is no std::exception passes
        // through.
        _call();
    } catch (const orvix::libs::core::exception& e) {
        return {failure::kind::core, e.get_string_error()};
    } catch (const Json::Exception& e) {
        return {failure::kind::json, e.what()};
    } catch (const std::logic_error& e) {
        return {failure::kind::logic, e.what()};
    } catch (const std::exception& e) {
        return {failure::kind::other, e.what()};
    }
    // The call returned normally: kind none with an empty text, equal to no_failure().
    return {};
}

bool fails_in_json_library(const std::function<void()>& _call)
{
    return failure_of(_call).m_kind == failure::kind::json;
}

}  // namespace context_utils_test
