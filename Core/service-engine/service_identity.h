// The service's registration with the system's service manager: its name, display name and
// description, shared by the program that registers itself and the tool that prints its unit.
#pragma once

namespace Korvalis::ServiceIdentity {

inline constexpr const char* kName = "KorvalisService";
inline constexpr const char* kDisplayName = "Korvalis Service";
inline constexpr const char* kDescription = "Korvalis background monitoring service";

}  // namespace Korvalis::ServiceIdentity
