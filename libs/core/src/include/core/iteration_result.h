#pragma once

namespace orvix {
namespace libs {
namespace core {

// How a walk that its callback may stop has ended.
enum class iteration_result
{
    finished = 0,
    interrupted = 1,
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
