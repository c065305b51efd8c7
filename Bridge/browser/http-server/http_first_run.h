// Validation of the first-run identity names.
#pragma once

#include <string>

namespace korvalis::service {

struct IdentityValidation {
    bool ok = false;
    std::string value;  // trimmed, inner white-space runs collapsed to one space
    std::string error;  // "Empty value" or "Value too long"
};

// Trims white space, collapses inner runs to one space; fails when empty or longer than 200
// UTF-16 code units.
IdentityValidation ValidateIdentityValue(const std::string& value);

}  // namespace korvalis::service
