// Checks of paths the user chose in the interface, before a command reads or writes them.
// Every refusal is a Validation error whose text begins with the caller's label.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk/app/app_error.hpp"

namespace vk::app {

std::expected<void, AppError> check_path_text(std::string_view path, std::string_view label);
// The full check of a file path; returns the path to use (resolved for reading; for writing the
// resolved parent joined with the name, which must not exist at all: a link there, even one that
// names nothing, is a name that exists). Writers create the returned name in its folder with
// O_CREAT | O_EXCL | O_NOFOLLOW (UserFileFolder), so that a link put in its place after the
// check fails the write instead of being followed.
std::expected<std::string, AppError> check_user_file_path(std::string_view path,
                                                          std::string_view label, bool for_write);

// What the checked path is for: an existing file that is only read, a file still to be created,
// or an existing file that will be replaced. Creating and replacing refuse protected locations.
enum class UserPathMode { Read = 0, Create = 1, Overwrite = 2 };
// The same check by mode; Read and Create are the two forms above. Overwrite returns the resolved
// path of an existing regular file, after checking both the path as given and what it resolves
// to against the protected locations.
std::expected<std::string, AppError> check_user_file_path(std::string_view path,
                                                          std::string_view label,
                                                          UserPathMode mode);
// check_user_file_path, then the result as text: "<label> is not valid UTF-8" otherwise.
std::expected<std::string, AppError> check_user_file_path_text(std::string_view path,
                                                               std::string_view label,
                                                               UserPathMode mode);
// The text without Unicode White_Space at either end.
std::string_view trim_unicode_space(std::string_view text);
// The light check of a path argument: not blank (Unicode White_Space only), at most 4096 bytes,
// no NUL byte. The text is used unchanged.
std::expected<void, AppError> validate_path_argument(std::string_view path);
// The protected-location check alone.
std::expected<void, AppError> validate_user_path(const std::string& path, std::string_view label,
                                                 bool for_write);
std::string normalize_path_component(std::string_view component);

// Desktop tools are taken only from fixed system folders, and only when root owns them and
// nobody else can write them.
std::string find_trusted_program(std::string_view name);
bool is_first_party_host(std::string_view host);

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
// Replaces the fixed system folders that find_trusted_program searches (none: the fixed ones);
// tests point it at folders holding stub programs. The ownership checks stay, and a program
// found in none of them is named in the first (as /usr/bin otherwise).
void set_trusted_program_folders(std::optional<std::vector<std::string>> folders);
std::optional<std::vector<std::string>> trusted_program_folders_override();
}  // namespace testing
#endif

}  // namespace vk::app
