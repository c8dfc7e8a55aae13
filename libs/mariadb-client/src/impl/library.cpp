#include "mariadb_client/library.h"

#include <mutex>

#include <mysql.h>

#include "errors.h"

namespace orvix {
namespace mariadb_client {

void initialize_library()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A failure leaves the flag unset, so that the next call tries again.
        if (mysql_library_init(0, nullptr, nullptr) != 0) {
            detail::raise(exception("Connector/C could not be initialized (mysql_library_init failed)"),
                          "initialize_library");
        }
    });
}

namespace {

// Lives once per thread: set up on the thread's first use, ended with the thread.
struct thread_registration
{
    thread_registration() { mysql_thread_init(); }
    ~thread_registration() { mysql_thread_end(); }
};

}  // namespace

void initialize_thread()
{
    initialize_library();
    thread_local thread_registration registration;
    (void)registration;
}

}  // namespace mariadb_client
}  // namespace orvix
