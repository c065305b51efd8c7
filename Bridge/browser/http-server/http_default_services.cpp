/*
 * Assembles the bundle of services the HTTP server reads from: adapters over the process-wide
 * database handler, the configuration manager and a platform key store, plus the program version
 * and folders. All adapters live in one Parts object built in the constructor. Services() and
 * Alerts() hand out pointers and references into that object, so they dangle once it is destroyed.
 */
#include "http_default_services.h"

#include "Core/database/db_operations_handler.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/shared-utils/config_manager.h"
#include "db_stores.h"
#include "http_alerts.h"
#include "key_store_adapter.h"
#include "platform/machine_info.h"
#include "platform/paths.h"
#include "settings_store.h"

#ifndef KORVALIS_PROGRAM_VERSION
// Used when the build defines no version.
#define KORVALIS_PROGRAM_VERSION "0.0.0.0"
#endif

namespace korvalis::service {

struct ServiceHttpAdapters::Parts {
    Parts()
        : alerts(*Korvalis::Database::DbOperationsHandler::GetInstance()),
          identity(*Korvalis::Database::DbOperationsHandler::GetInstance(),
                   platform::ReadMachineId().value_or(""), platform::ComputerName(),
                   &Korvalis::Database::MachineIdentityManager::ProcessKeyStore()),
          settings(Korvalis::ConfigManager::GetInstance()),
          key_adapter(keys) {}

    DbAlertStore alerts;
    DbIdentityStore identity;
    ConfigManagerSettingsStore settings;
    platform::KeyStore keys;
    // Declared after keys so that keys is constructed before this adapter receives it.
    KeyStoreProductKeys key_adapter;
};

ServiceHttpAdapters::ServiceHttpAdapters() : parts_(std::make_unique<Parts>()) {}
ServiceHttpAdapters::~ServiceHttpAdapters() = default;

IAlertStore& ServiceHttpAdapters::Alerts() { return parts_->alerts; }

const char* ProgramVersion() { return KORVALIS_PROGRAM_VERSION; }

HttpServices ServiceHttpAdapters::Services() {
    Parts& a = *parts_;
    HttpServices s;
    s.alerts = &a.alerts;
    s.identity = &a.identity;
    s.settings = &a.settings;
    s.keys = &a.key_adapter;
    s.program_version = ProgramVersion();
    s.program_dir = platform::ProgramDir().string();
    s.ui_deploy_dir = (platform::ProgramDataDir() / "Korvalis" / "ui").string();
    // Reads the configuration on every call, so a changed administrators group is seen without
    // rebuilding the services.
    s.admin_group = [] { return Korvalis::ConfigManager::GetInstance().GetSettings().admin_group; };
    return s;
}

}  // namespace korvalis::service
