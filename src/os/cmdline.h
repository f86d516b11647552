#pragma once
// Windows command lines: a program gets one text that its runtime splits into arguments again.
// Each argument is quoted so that the split gives it back unchanged (blanks, quotes, backslashes
// before a quote or at the end), so no caller ever needs a shell ("cmd /c") to pass one.
#include <string>
#include <string_view>
#include <vector>

namespace qv::os {

std::string windows_quote_arg(std::string_view arg);
// The program in quotes, then each argument quoted as above, separated by single blanks.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace qv::os
