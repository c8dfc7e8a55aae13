/*
 * Presents one JSON position message through the pos interface, keeping only a reference to it.
 */
#pragma once

#include <json/value.h>

#include "context_utils/parsers/pos.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

class pos_impl : public pos
{
public:
    // _json_value is the whole position message.
    explicit pos_impl(const Json::Value& _json_value);

    boost::string_view get_trackable_uid() override;
    orvix::libs::context_utils::timestamp get_ts() override;
    int get_x() override;
    int get_y() override;
    int get_z() override;
    boost::string_view get_type() override;
    boost::string_view get_sublocation_uid() override;
    unsigned int get_fom() override;
    boost::string_view get_mac() override;

private:
    // The parsed message has to outlive this object. A string_view owns no characters and nothing
    // is stored here, so a caller that keeps a text has to copy it.
    const Json::Value& m_json_value;
};

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
