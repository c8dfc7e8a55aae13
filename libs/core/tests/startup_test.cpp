/*
 * Tests the startup helpers that take the configuration file name from the command line and that
 * guard and write the pid file. config_file_name and write_pid turn a core exception into a
 * string, so the tests compare outcomes as plain text. The pid_file fixture gives each test a
 * temporary directory; where an earlier pid matters, the test writes the file first and then looks
 * at the result. Forked children supply a pid that is alive and then gone, and a process that may
 * not signal this one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/exception.h"
#include "core/startup.h"

namespace core = orvix::libs::core;
namespace fs = std::filesystem;

namespace {

const std::string startup_source = "/libs/core/src/impl/startup.cpp";

// Calls get_config_file_name with a fresh argv; gives the file name, or the
// message of the exception prefixed with "!".
std::string config_file_name(std::vector<std::string> _args)
{
    // The pointers lead into the strings of _args, which is this function's own copy and lives
    // until the call is over.
    std::vector<char*> argv;
    for (auto& arg : _args) {
        argv.push_back(&arg[0]);
    }
    // Ends the array with a null pointer as main's argv does; the count passed below leaves it
    // out.
    argv.push_back(nullptr);
    try {
        return core::get_config_file_name(static_cast<int>(_args.size()), argv.data());
    } catch (const core::exception& e) {
        EXPECT_EQ(e.get_source_location().short_file(), startup_source);
        return "!" + e.get_string_error();
    }
}

class pid_file : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so it needs a writable string, which
        // afterwards holds the path of the new directory.
        std::string pattern = (fs::temp_directory_path() / "kelvane-pid-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_dir = pattern;
        m_path = (m_dir / "kelvane.pid").string();
    }

    void TearDown() override { fs::remove_all(m_dir); }

    // The temporary stream closes at the end of the statement, so the text is in the file before
    // write returns.
    void write(const std::string& _text) const { std::ofstream(m_path) << _text; }

    std::string read() const
    {
        std::ifstream file(m_path);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // The message of the exception that write_pid throws, or "" when it
    // succeeds.
    std::string write_pid() const
    {
        try {
            core::write_pid(m_path);
            return std::string();
        } catch (const core::exception& e) {
            EXPECT_EQ(e.get_source_location().short_file(), startup_source);
            return e.get_string_error();
        }
    }

    fs::path m_dir;
    std::string m_path;
};

// A child process that waits until it is killed.
struct child_process
{
    child_process()
        : pid(fork())
    {
        // The child stays in this branch, and _exit ends it without running the test program's
        // exit handlers.
        if (pid == 0) {
            pause();
            _exit(0);
        }
    }
    ~child_process() { stop(); }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            // Until it is reaped, a killed child remains a zombie whose pid still exists, so the
            // stale case depends on this wait.
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid;
};

}  // namespace

TEST(get_config_file_name, arguments)
{
    const std::string usage = "!Usage: /usr/bin/kelvane -c config_file";
    const std::string undefined = "!The configuration file is not defined! Usage: /usr/bin/kelvane -c config_file";
    // The last -c wins, its value may be attached, and stray arguments are ignored. An empty value
    // counts as not defined, while an unknown option or a missing value gives the usage text even
    // after a valid -c.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"/usr/bin/kelvane", "-c", "a.json"}, "a.json"},
        {{"/usr/bin/kelvane", "-c", "a.json", "-c", "b.json"}, "b.json"},
        {{"/usr/bin/kelvane", "-cb.json"}, "b.json"},
        {{"/usr/bin/kelvane", "stray", "-c", "a.json", "more"}, "a.json"},
        {{"/usr/bin/kelvane"}, undefined},
        {{"/usr/bin/kelvane", "stray"}, undefined},
        {{"/usr/bin/kelvane", "-c", ""}, undefined},
        {{"/usr/bin/kelvane", "-x"}, usage},
        {{"/usr/bin/kelvane", "-c", "a.json", "-x"}, usage},
        {{"/usr/bin/kelvane", "-c"}, usage},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(config_file_name(row.first), row.second) << ::testing::PrintToString(row.first);
    }
}

TEST(get_config_file_name, a_rejected_option_group_does_not_leak_into_the_next_call)
{
    // Parsing stops at x with y still unread in the group. A parser that keeps its place between
    // calls, as getopt does, would go on from there in the next call unless it is reset.
    EXPECT_EQ(config_file_name({"kelvane", "-xy"}), "!Usage: kelvane -c config_file");
    EXPECT_EQ(config_file_name({"kelvane", "-c", "a.json"}), "a.json");
    EXPECT_EQ(config_file_name({"kelvane", "-xc", "b.json"}), "!Usage: kelvane -c config_file");
    EXPECT_EQ(config_file_name({"kelvane", "-c", "b.json"}), "b.json");
}

TEST_F(pid_file, no_usable_pid_is_overwritten_with_ours)
{
    const std::string ours = std::to_string(getpid());
    EXPECT_EQ(write_pid(), "");  // no file yet
    EXPECT_EQ(read(), ours);

    // To kill(), 0 and negative numbers mean process groups or all processes, so they must not
    // pass for a running one. The twenty-digit number exceeds even 64 bits.
    for (const std::string text : {"", "not a number", "0", "-1", "-100", "99999999999999999999", "\n  "}) {
        write(text);
        EXPECT_EQ(write_pid(), "") << text;
        EXPECT_EQ(read(), ours) << text;
    }
}

TEST_F(pid_file, own_pid_is_stale)
{
    // A container restarted with the same pid finds its own id in the file.
    write(std::to_string(getpid()) + "\n");
    EXPECT_EQ(write_pid(), "");
    EXPECT_EQ(read(), std::to_string(getpid()));
}

TEST_F(pid_file, running_process_refuses_start_and_a_gone_one_is_stale)
{
    child_process child;
    ASSERT_GT(child.pid, 0);
    write(std::to_string(child.pid));
    EXPECT_EQ(write_pid(), "Process is running");
    // A refusal must leave the file as it was, still naming the running process.
    EXPECT_EQ(read(), std::to_string(child.pid));

    child.stop();  // killed and reaped: the id names no process any more
    EXPECT_EQ(write_pid(), "");
    EXPECT_EQ(read(), std::to_string(getpid()));
}

TEST_F(pid_file, process_of_another_user_reports_the_kill_error)
{
    // Only root can take another user's id for the check.
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to run the check as another user";
    }
    // The check runs in a child under an unprivileged id against this
    // process, so kill() fails with EPERM.
    write(std::to_string(getpid()));
    // mkdtemp creates the directory for its owner alone. Without these rights the child would fail
    // to read the file and never get as far as kill().
    fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(m_path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    // The child's memory is separate, so its message has to come back through a pipe.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipe_ends[0]);
        std::string message = "no error";
        // Giving up root this way cannot be undone, which is why it happens in a forked child.
        if (setuid(65534) == 0) {
            try {
                core::detail::check_pid(m_path);
            } catch (const core::exception& e) {
                message = e.get_string_error();
            }
        } else {
            message = "setuid failed";
        }
        const ssize_t written = ::write(pipe_ends[1], message.data(), message.size());
        _exit(written < 0 ? 1 : 0);
    }
    // While the parent holds a write end open, read() never reports the end of the data and the
    // loop below would not finish.
    close(pipe_ends[1]);
    std::string message;
    char buffer[256];
    ssize_t size = 0;
    while ((size = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
        message.append(buffer, static_cast<size_t>(size));
    }
    close(pipe_ends[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(message, "write_pid: kill(): Operation not permitted");
}

TEST_F(pid_file, unwritable_place)
{
    // The parent directory does not exist, so the file cannot be created, not even by root.
    m_path = (m_dir / "missing" / "kelvane.pid").string();
    EXPECT_EQ(write_pid(), "Error opening pid-file!");
    m_path = m_dir.string();  // a directory
    EXPECT_EQ(write_pid(), "Error opening pid-file!");
}
