// The product's persistent keys (identity flag, installed component versions): one JSON file per
// root key in <ProgramData>/Korvalis/registry/, shared safely between processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace korvalis::platform {

// Root keys the product uses.
inline constexpr std::string_view kProductRootKey = "SOFTWARE\\Korvalis";
inline constexpr std::string_view kComponentsRootKey = "SOFTWARE\\Korvalis\\Components";

class KeyStore {
  public:
    // `dir` holds the files; the default is <ProgramData>/Korvalis/registry.
    explicit KeyStore(std::filesystem::path dir = DefaultDir());

    static std::filesystem::path DefaultDir();

    // A value of the matching type, or nullopt when the key, the file or the type is missing.
    std::optional<std::string> GetString(std::string_view root_key, std::string_view name) const;
    std::optional<std::int64_t> GetInt(std::string_view root_key, std::string_view name) const;
    // Names stored under a root key, sorted.
    std::vector<std::string> ListNames(std::string_view root_key) const;

    // Read-modify-write under an exclusive flock, written atomically. False on any failure.
    bool SetString(std::string_view root_key, std::string_view name, std::string_view value,
                   FileError* error = nullptr);
    bool SetInt(std::string_view root_key, std::string_view name, std::int64_t value,
                FileError* error = nullptr);
    // True when the name is absent afterwards.
    bool Delete(std::string_view root_key, std::string_view name, FileError* error = nullptr);

    // The file that holds a root key ("SOFTWARE\Korvalis" -> SOFTWARE_Korvalis.json).
    std::filesystem::path FileFor(std::string_view root_key) const;

  private:
    std::filesystem::path dir_;
};

}  // namespace korvalis::platform
