#pragma once

#include "core/timestamp.h"

namespace orvix {
namespace libs {
namespace context_utils {

// The type of every time the site context hands out.
using timestamp = orvix::libs::core::timestamp;

}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
