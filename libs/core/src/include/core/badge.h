#pragma once

namespace orvix {
namespace libs {
namespace core {

// A pass key: only T can make one, so a constructor that takes a badge of T
// can be called only by T (typically its own create).
template <typename T>
class badge
{
    friend T;
    badge() {}  // user-provided, so that badge<T>{} is no aggregate escape
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
