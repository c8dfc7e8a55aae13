#pragma once

#include <iostream>
#include <string>

#include "mariadb_client/exception.h"

namespace orvix {
namespace mariadb_client {
namespace detail {

// Writes the error to standard error ("<what> [in <place>]") and throws it.
template <typename Exception>
[[noreturn]] void raise(const Exception& _error, const char* _place)
{
    std::cerr << _error.what() << " [in orvix::mariadb_client::" << _place << "]" << std::endl;
    throw _error;
}

// The text with every occurrence of the password replaced by "***". Passwords
// shorter than 4 characters are left alone: masking them would mangle the
// text and give the password away by the pattern of what was masked.
std::string mask_password(std::string _text, const std::string& _password);

}  // namespace detail
}  // namespace mariadb_client
}  // namespace orvix
