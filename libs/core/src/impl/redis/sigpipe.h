#pragma once

namespace orvix {
namespace libs {
namespace core {
namespace redis {

// A write to a connection that the server has closed must fail with EPIPE,
// not end the process: sets SIGPIPE to be ignored unless the program has
// installed a handler of its own.
void ignore_sigpipe();

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
