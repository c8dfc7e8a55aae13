/*
 * Pins down the constants that describe the six object kinds. Each row pairs one object_infos
 * entry with the enum value, REST path and JSON names it has to carry, written out as literals, so
 * a change to a constant fails here.
 */
#include <gtest/gtest.h>

#include "context_utils/object_info.h"

namespace context_utils_test {
namespace {

using namespace orvix::libs::context_utils;

TEST(object_infos, name_each_kind_once)
{
    const struct
    {
        // A reference, so the checks read the shared entry itself and not a copy.
        const object_info& info;
        object_type type;
        // Kept apart from the type column: if enumerators were reordered, type would still match
        // but this number would not.
        int value;
        const char* rest_endpoint;
        const char* rest_json_name;
        // Empty for alarm, the one row without a name for notify messages.
        const char* notify_json_name;
    } table[] = {
        {object_infos::zone, object_type::zone, 0, "/api/private/zones/", "zones", "ZONE"},
        {object_infos::trackable_object, object_type::trackable_object, 1, "/api/private/track_obj/",
         "trackableObjects", "TRACKABLE_OBJECT"},
        {object_infos::qarn_anchor, object_type::qarn_anchor, 2, "/api/private/qarn_anchors/", "qarn_anchors",
         "QARN_ANCHOR"},
        {object_infos::sublocation, object_type::sublocation, 3, "/api/private/sublocations/", "sublocations",
         "SUBLOCATION"},
        {object_infos::alarm, object_type::alarm, 4, "/api/private/alarms/", "alarms", ""},
        {object_infos::node, object_type::node, 5, "/api/private/nodes/", "nodes", "NODE"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.rest_json_name);
        EXPECT_EQ(row.type, row.info.m_type);
        EXPECT_EQ(row.value, static_cast<int>(row.info.m_type));
        EXPECT_EQ(row.rest_endpoint, row.info.m_rest_endpoint);
        EXPECT_EQ(row.rest_json_name, row.info.m_rest_json_name);
        EXPECT_EQ(row.notify_json_name, row.info.m_notify_json_name);
    }
    // One past the highest value, 5. A new kind has to raise this number and needs a row of its
    // own above.
    EXPECT_EQ(6, static_cast<int>(object_type::_count));
    static_assert(sizeof(object_type) == 4, "four bytes");
}

}  // namespace
}  // namespace context_utils_test
