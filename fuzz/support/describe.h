#pragma once

#include <string>

#include "context_utils/objects/node.h"
#include "context_utils/objects/qarn_anchor.h"
#include "context_utils/objects/sublocation.h"
#include "context_utils/objects/trackable_object.h"
#include "context_utils/objects/zone.h"
#include "context_utils/parsers/alarm.h"
#include "context_utils/parsers/pos.h"
#include "context_utils/parsers/trackable_object.h"
#include "context_utils/parsers/trackable_object_association.h"
#include "context_utils/parsers/trackable_object_groups.h"
#include "context_utils/parsers/zone.h"

namespace kelvane_fuzz {

// Every getter of a site object view or message parser, nested views and
// ranges included, as one text: "<getter>=<value>;" with "!" for a getter
// that throws (a refusal the caller expects, never anything but a
// std::exception). Reading everything is the point: each lazy conversion
// runs under the sanitizers, and two texts of one object compare its state.
std::string describe(const orvix::libs::context_utils::objects::trackable_object& _object);
std::string describe(const orvix::libs::context_utils::objects::sublocation& _object);
std::string describe(const orvix::libs::context_utils::objects::zone& _object);
std::string describe(const orvix::libs::context_utils::objects::node& _object);
std::string describe(const orvix::libs::context_utils::objects::qarn_anchor& _object);

std::string describe(orvix::libs::context_utils::parsers::trackable_object& _parser);
std::string describe(orvix::libs::context_utils::parsers::zone& _parser);
std::string describe(orvix::libs::context_utils::parsers::alarm& _parser);
std::string describe(orvix::libs::context_utils::parsers::pos& _parser);
std::string describe(orvix::libs::context_utils::parsers::trackable_object_association& _parser);
std::string describe(orvix::libs::context_utils::parsers::trackable_object_groups& _parser);

}  // namespace kelvane_fuzz
