/*
 * Maps the product key-store interface onto the platform key store: the subkey "Components"
 * selects the components root key, any other subkey the product root key, and names pass through
 * unchanged.
 */
#include "key_store_adapter.h"

namespace korvalis::service {

namespace {

std::string_view RootFor(const std::string& subkey) {
    return subkey == "Components" ? platform::kComponentsRootKey : platform::kProductRootKey;
}

}  // namespace

std::optional<std::string> KeyStoreProductKeys::ReadString(const std::string& subkey,
                                                           const std::string& name) {
    return store_.GetString(RootFor(subkey), name);
}

bool KeyStoreProductKeys::SetDword(const std::string& subkey, const std::string& name, std::uint32_t value) {
    return store_.SetInt(RootFor(subkey), name, value);
}

}  // namespace korvalis::service
