/*
 * Changes the process-wide SIGPIPE action, but only from its default.
 */
#include "redis/sigpipe.h"

#include <csignal>

namespace orvix {
namespace libs {
namespace core {
namespace redis {

void ignore_sigpipe()
{
    struct sigaction current = {};
    if (sigaction(SIGPIPE, nullptr, &current) != 0) {
        return;
    }
    // The flag is tested first because sa_handler is meaningful only when SA_SIGINFO is not set.
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    }
}

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
