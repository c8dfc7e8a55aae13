// Replays corpus files through a target without libFuzzer: each argument is a
// file or a directory whose regular files are replayed in name order, each in
// a child process of its own, so that one crash (a failed check aborts) does
// not hide the files after it. The seed names say what a file must give:
// "ok-..." taken, "bad-..." refused. Exits non-zero when any file crashed or
// gave another outcome than its name says, or when no file was found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_of(const std::vector<std::string>& _arguments)
{
    std::vector<fs::path> files;
    for (const std::string& argument : _arguments) {
        const fs::path path(argument);
        if (fs::is_directory(path)) {
            std::vector<fs::path> entries;
            for (const auto& entry : fs::directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    entries.push_back(entry.path());
                }
            }
            std::sort(entries.begin(), entries.end());
            files.insert(files.end(), entries.begin(), entries.end());
        } else {
            files.push_back(path);
        }
    }
    return files;
}

const char* name_of(kelvane_fuzz::outcome _outcome)
{
    switch (_outcome) {
    case kelvane_fuzz::outcome::taken:
        return "taken";
    case kelvane_fuzz::outcome::refused:
        return "refused";
    case kelvane_fuzz::outcome::none:
        break;
    }
    return "not reported";
}

// The exit statuses of a child, apart from those of the sanitizers (1, 23)
// and of an abort.
constexpr int refused_status = 10;
constexpr int taken_status = 11;
constexpr int unreadable = 12;
constexpr int wrong_outcome = 13;

// One file through the target, in the child; the status main reads.
int replay(const fs::path& _file)
{
    std::ifstream stream(_file, std::ios::binary);
    if (!stream) {
        std::fprintf(stderr, "%s: cannot be read\n", _file.c_str());
        return unreadable;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    kelvane_fuzz::report(kelvane_fuzz::outcome::none);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const kelvane_fuzz::outcome outcome = kelvane_fuzz::last_outcome();
    const std::string name = _file.filename().string();
    kelvane_fuzz::outcome expected = kelvane_fuzz::outcome::none;
    if (name.rfind("ok-", 0) == 0) {
        expected = kelvane_fuzz::outcome::taken;
    } else if (name.rfind("bad-", 0) == 0) {
        expected = kelvane_fuzz::outcome::refused;
    }
    if (expected != kelvane_fuzz::outcome::none && outcome != expected) {
        std::fprintf(stderr, "%s: %s, expected %s\n", _file.c_str(), name_of(outcome), name_of(expected));
        return wrong_outcome;
    }
    return outcome == kelvane_fuzz::outcome::taken ? taken_status : refused_status;
}

}  // namespace

int main(int _argc, char** _argv)
{
    const std::vector<fs::path> files = files_of(std::vector<std::string>(_argv + 1, _argv + _argc));
    if (files.empty()) {
        std::fprintf(stderr, "no corpus files given\n");
        return 2;
    }
    int failures = 0;
    std::size_t taken = 0;
    for (const fs::path& file : files) {
        std::fflush(stderr);
        const pid_t child = fork();
        if (child < 0) {
            std::perror("fork");
            return 2;
        }
        if (child == 0) {
            // exit, not return: the leak check runs as the child ends.
            std::exit(replay(file));
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && (WEXITSTATUS(status) == refused_status || WEXITSTATUS(status) == taken_status)) {
            taken += WEXITSTATUS(status) == taken_status ? 1 : 0;
            continue;
        }
        ++failures;
        if (WIFSIGNALED(status)) {
            std::fprintf(stderr, "%s: crashed (signal %d)\n", file.c_str(), WTERMSIG(status));
        } else if (WEXITSTATUS(status) != wrong_outcome && WEXITSTATUS(status) != unreadable) {
            std::fprintf(stderr, "%s: failed (exit status %d)\n", file.c_str(), WEXITSTATUS(status));
        }
    }
    std::fprintf(stderr, "%zu files replayed, %zu taken, %d wrong\n", files.size(), taken, failures);
    return failures == 0 ? 0 : 1;
}
