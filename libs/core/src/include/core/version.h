#pragma once

#include <string>

namespace orvix {
namespace libs {
namespace core {
namespace constants {

// Defined in a file generated at build time.
extern const std::string git_version;
extern const std::string git_subversion;
extern const std::string library_name;
// The project's name; the HTTP client sends it as its User-Agent.
extern const std::string project_name;
// Absolute path of the source tree at build time, without a trailing slash.
extern const std::string source_directory;

}  // namespace constants
}  // namespace core
}  // namespace libs
}  // namespace orvix
