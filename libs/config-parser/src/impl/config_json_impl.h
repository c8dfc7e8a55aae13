#pragma once

#include <istream>
#include <list>
#include <string>
#include <vector>

#include <json/value.h>

#include "config_parser/config.h"
#include "dictionary_impl.h"
#include "value_impl.h"

namespace orvix {
namespace libs {
namespace config {

// A JSON document that owns its whole tree: every object and every array lives
// in a list, so the views handed out never move. Not copied or moved; used
// only through the pointer that config::create returns.
class config_json_impl : public config
{
public:
    explicit config_json_impl(std::istream& _stream);

    config_json_impl(const config_json_impl&) = delete;
    config_json_impl& operator=(const config_json_impl&) = delete;

    object get_root() const override;

private:
    void processValue(const Json::Value& _json, const std::string& _name, dictionary_impl& _parent);
    void processArray(const Json::Value& _json, std::vector<value_impl>& _out);
    void processMembers(const Json::Value& _json, dictionary_impl& _parent);

    std::list<dictionary_impl> m_dictionaries;
    std::list<std::vector<value_impl>> m_arrays;
};

}  // namespace config
}  // namespace libs
}  // namespace orvix
