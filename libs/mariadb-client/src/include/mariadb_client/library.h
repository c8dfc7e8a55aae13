#pragma once

namespace orvix {
namespace mariadb_client {

// Connector/C must be initialized once per process before threads use it.
// connection::create() does it by itself (once, safely from any thread), so a
// program need not call this; it may call it early in main() to have it done
// before any thread starts. The library is not shut down at exit: the process
// end releases it.
void initialize_library();

// Sets the calling thread up for Connector/C (mysql_thread_init) once, and
// arranges mysql_thread_end for the thread's end. Every operation of a
// connection calls it, so callers need not.
void initialize_thread();

}  // namespace mariadb_client
}  // namespace orvix
