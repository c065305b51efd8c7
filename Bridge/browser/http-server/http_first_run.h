// Validation of the first-run identity names.
#pragma once

#include <string>
#include <string_view>

namespace korvalis::service {

struct IdentityValidation {
    bool ok = false;
    std::string value;  // trimmed, inner white-space runs collapsed to one space
    std::string error;  // "Empty value", "Value too long" or kAllowedCharacters
};

inline constexpr std::string_view kAllowedCharacters = "Only letters, numbers and spaces are allowed";

// Trims spaces, collapses inner runs to one space; fails when empty, longer than 200 UTF-16
// code units, or holding anything but Unicode letters, digits and spaces (the page says so,
// and the names are shown wherever the machine is named).
IdentityValidation ValidateIdentityValue(const std::string& value);

}  // namespace korvalis::service
