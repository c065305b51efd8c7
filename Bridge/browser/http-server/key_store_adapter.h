// IProductKeyStore over the platform key store ("SOFTWARE\Korvalis" and its Components key).
#pragma once

#include "platform/key_store.h"
#include "service_interfaces.h"

namespace korvalis::service {

class KeyStoreProductKeys : public IProductKeyStore {
  public:
    explicit KeyStoreProductKeys(platform::KeyStore& store) : store_(store) {}

    std::optional<std::string> ReadString(const std::string& subkey, const std::string& name) override;
    bool SetDword(const std::string& subkey, const std::string& name, std::uint32_t value) override;

  private:
    platform::KeyStore& store_;
};

}  // namespace korvalis::service
