#pragma once

namespace orvix {
namespace libs {
namespace core {

// The address family of a wildcard binding: IPv4 for v4, IPv6 for any other
// value.
enum class ip_protocol : int
{
    v4 = 0,
    v6 = 1,
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
