#pragma once

#include <string>

namespace orvix {
namespace libs {
namespace core {

// The path given with "-c" (the last one counts); throws a usage message when
// there is none or another option is given.
std::string get_config_file_name(int _argc, char** _argv);

// Refuses to start when the pid file names another running process, then
// writes this process's id into it.
void write_pid(const std::string& _pid_file_name);

namespace detail {
void check_pid(const std::string& _pid_file_name);
void write_pid(const std::string& _pid_file_name);
}  // namespace detail

}  // namespace core
}  // namespace libs
}  // namespace orvix
