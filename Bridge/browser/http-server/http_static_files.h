// Path rules of the static web UI files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvalis::service {

// Content type from the extension (lower-cased); "application/octet-stream" when unknown.
std::string GetMimeType(std::string_view file_path);
// False for paths with ".." segments, backslashes or NUL bytes.
bool IsSafeRoutePath(std::string_view route_path);
// The canonical path of a regular file named by `relative` inside `ui_root`; nullopt when it
// does not exist, is not a regular file or resolves (through links) outside the root.
std::optional<std::string> ResolveUnderRoot(const std::string& ui_root, std::string_view relative);

}  // namespace korvalis::service
