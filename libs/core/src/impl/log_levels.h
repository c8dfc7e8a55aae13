#pragma once

#include <syslog.h>

namespace orvix {
namespace libs {
namespace core {

// The syslog levels of the records.
constexpr int level_debug = LOG_DEBUG;     // 7
constexpr int level_info = LOG_INFO;       // 6
constexpr int level_warning = LOG_WARNING; // 4
constexpr int level_error = LOG_ERR;       // 3

}  // namespace core
}  // namespace libs
}  // namespace orvix
