#include "context_utils/object_info.h"

namespace orvix {
namespace libs {
namespace context_utils {

// Note that the trackable objects' path and answer member follow no common rule.
const object_info object_infos::zone{object_type::zone, "/api/private/zones/", "zones", "ZONE"};
const object_info object_infos::trackable_object{
    object_type::trackable_object, "/api/private/track_obj/", "trackableObjects", "TRACKABLE_OBJECT"};
const object_info object_infos::qarn_anchor{
    object_type::qarn_anchor, "/api/private/qarn_anchors/", "qarn_anchors", "QARN_ANCHOR"};
const object_info object_infos::sublocation{
    object_type::sublocation, "/api/private/sublocations/", "sublocations", "SUBLOCATION"};
const object_info object_infos::alarm{object_type::alarm, "/api/private/alarms/", "alarms", ""};
const object_info object_infos::node{object_type::node, "/api/private/nodes/", "nodes", "NODE"};

}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
