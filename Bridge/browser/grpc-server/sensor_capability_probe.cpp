/*
 * Works out which sensor sources are usable by probing each one on every call.
 * ProbeSystemCapabilities reads elevation through an injected callback, copies the sidecar
 * readiness it is given, looks for any smartctl candidate on disk and reads the advanced-sensor
 * switch from the key store, while the CDI, r0 and dcm flags stay false. Live() fills the
 * environment from the platform, and tests pass their own.
 */
#include "sensor_capability_probe.h"

#include <system_error>

#include "platform/key_store.h"
#include "platform/paths.h"
#include "platform/smartctl_runner.h"

namespace korvalis::service {

namespace {

constexpr const char* kAdvancedSensorsValue = "EnableAdvancedSensors";

// Any exception from opening the store or reading the value yields false, as does a missing value
// or 0; a stored 2 gives true.
bool AdvancedSensorsEnabled(const std::filesystem::path& key_store_dir) {
    try {
        platform::KeyStore keys(key_store_dir);
        const auto value = keys.GetInt(platform::kProductRootKey, kAdvancedSensorsValue);
        return value.has_value() && *value != 0;
    } catch (...) {
        return false;
    }
}

// These errors mean the path is simply absent, for example a missing parent folder or an over-long
// name, so AnyPathExists skips them instead of throwing.
bool CountsAsMissing(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::filename_too_long || ec == std::errc::invalid_argument;
}

}  // namespace

CapabilityProbeEnvironment CapabilityProbeEnvironment::Live() {
    CapabilityProbeEnvironment env;
    env.smartctl_candidates = platform::MakeSmartctlRunner()->Candidates();
    env.key_store_dir = platform::KeyStore::DefaultDir();
    env.is_elevated = [] { return korvalis::platform::IsAdministrator(); };
    return env;
}

SystemCapabilities ProbeSystemCapabilities(bool sidecar_ready) {
    return ProbeSystemCapabilities(sidecar_ready, CapabilityProbeEnvironment::Live());
}

SystemCapabilities ProbeSystemCapabilities(bool sidecar_ready, const CapabilityProbeEnvironment& env) {
    SystemCapabilities caps;
    try {
        // An empty callback short-circuits to false without being invoked, and a callback that
        // throws also gives false.
        caps.adminRights = env.is_elevated && env.is_elevated();
    } catch (...) {
        caps.adminRights = false;
    }
    caps.lhmAvailable = sidecar_ready;
    // Not caught here: a file-system error other than a missing path propagates out of the probe
    // as filesystem_error.
    caps.smartmonAvailable = AnyPathExists(env.smartctl_candidates);
    caps.cdiAvailable = IsCdiLibraryPresent();
    caps.adv = AdvancedSensorsEnabled(env.key_store_dir);
    caps.r0 = false;
    caps.dcm = false;
    return caps;
}

bool IsSmartctlPresent() { return AnyPathExists(platform::MakeSmartctlRunner()->Candidates()); }

bool IsCdiLibraryPresent() { return false; }

std::string GetExecutableDirectory() { return platform::ProgramDir().string(); }

bool AnyPathExists(const std::vector<std::filesystem::path>& paths) {
    for (const auto& path : paths) {
        std::error_code ec;
        const auto status = std::filesystem::status(path, ec);
        if (ec) {
            if (CountsAsMissing(ec)) continue;
            throw std::filesystem::filesystem_error("cannot probe path", path, ec);
        }
        if (std::filesystem::exists(status)) return true;
    }
    return false;
}

}  // namespace korvalis::service
