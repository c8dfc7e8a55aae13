#pragma once

#include <stdexcept>
#include <string>

#include <boost/optional.hpp>
#include <json/value.h>

#include "context_utils/timestamp.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

// Typed getters of one member of a JSON object. The throwing forms fail with
// std::logic_error "context-utils: \"<name>\" is not <type>!", the name being
// _description when it is not null, else _key; the try_ forms give empty.
// No JSON kind is turned into another; null is accepted by none.
class parser_utils
{
public:
    static std::string get_string(const Json::Value& _object, const char* _key, const char* _description = nullptr);
    static bool get_bool(const Json::Value& _object, const char* _key, const char* _description = nullptr);
    // An integer in the int range, or a real with an integral value in it.
    static int get_int(const Json::Value& _object, const char* _key, const char* _description = nullptr);
    // Any number, a real truncated toward zero.
    static int get_number(const Json::Value& _object, const char* _key, const char* _description = nullptr);
    // An integer in the unsigned int range, or a real with an integral value in it.
    static unsigned int get_uint(const Json::Value& _object, const char* _key, const char* _description = nullptr);
    // A "YYYY-MM-DDTHH:MM:SS.mmmZ" text (see iso8601_time).
    static orvix::libs::context_utils::timestamp get_iso8601_timestamp(const Json::Value& _object, const char* _key,
                                                                       const char* _description = nullptr);

    static boost::optional<std::string> try_get_string(const Json::Value& _object, const char* _key);
    static boost::optional<bool> try_get_bool(const Json::Value& _object, const char* _key);
    static boost::optional<int> try_get_int(const Json::Value& _object, const char* _key);
    static boost::optional<int> try_get_number(const Json::Value& _object, const char* _key);
    static boost::optional<unsigned int> try_get_uint(const Json::Value& _object, const char* _key);
    static boost::optional<orvix::libs::core::timestamp> try_get_iso8601_timestamp(const Json::Value& _object,
                                                                                  const char* _key);

private:
    static std::logic_error make_exception(const char* _key, const char* _description, const char* _type_name);
};

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
