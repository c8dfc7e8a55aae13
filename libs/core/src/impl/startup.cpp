#include "core/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "core/exception.h"

namespace orvix {
namespace libs {
namespace core {

std::string get_config_file_name(int _argc, char** _argv)
{
    const std::string program = _argc > 0 && _argv[0] ? _argv[0] : "";
    std::string result;
    // 0, not 1: glibc then also forgets a half-read group of options such as
    // "-xy" left over from an earlier call, which points into that call's argv.
    optind = 0;
    int option = 0;
    while ((option = getopt(_argc, _argv, "c:")) != -1) {
        if (option == 'c') {
            result = optarg;
        } else {
            throw exception("Usage: " + program + " -c config_file", CORE_LOCATION);
        }
    }
    if (result.empty()) {
        throw exception("The configuration file is not defined! Usage: " + program + " -c config_file",
                        CORE_LOCATION);
    }
    return result;
}

void write_pid(const std::string& _pid_file_name)
{
    detail::check_pid(_pid_file_name);
    detail::write_pid(_pid_file_name);
}

namespace detail {

void check_pid(const std::string& _pid_file_name)
{
    std::ifstream file(_pid_file_name);
    if (!file.is_open()) {
        return;
    }
    int pid = 0;
    if (!(file >> pid)) {
        pid = 0;
    }
    file.close();
    // Our own id is a stale file too: a container restarted with the same pid.
    // A negative number is no process id: kill() would read it as a process
    // group (-1: every process) and refuse start-up for good.
    if (pid <= 0 || pid == getpid()) {
        return;
    }
    // Which process and which file, so that an operator can tell a second
    // instance from a stale file whose id the system gave to another program.
    const std::string which = " (pid " + std::to_string(pid) + ", pid file " + _pid_file_name + ")";
    if (kill(pid, 0) == 0) {
        throw exception("Process is running" + which, CORE_LOCATION);
    }
    const int error = errno;
    if (error != ESRCH) {
        throw exception(std::string("write_pid: kill(): ") + std::strerror(error) + which, CORE_LOCATION);
    }
}

void write_pid(const std::string& _pid_file_name)
{
    const auto failed = [&_pid_file_name](int _error) {
        return exception("Error opening pid-file! " + _pid_file_name + ": " + std::strerror(_error), CORE_LOCATION);
    };
    errno = 0;
    std::ofstream file(_pid_file_name, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        throw failed(errno);
    }
    file << getpid();
    file.close();
    if (file.fail()) {
        throw failed(errno);
    }
}

}  // namespace detail
}  // namespace core
}  // namespace libs
}  // namespace orvix
