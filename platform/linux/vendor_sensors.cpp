#include "platform/vendor_sensors.h"

namespace korvalis::platform {

namespace {

// Board makers' management providers are a Windows-only facility: nothing to connect to.
class UnavailableVendorSensors final : public VendorSensorProvider {
  public:
    bool Connect(const std::string&) override { return false; }
    bool Query(const std::string&, const std::function<void(const VendorSensorRow&)>&) override {
        return false;
    }
};

}  // namespace

std::unique_ptr<VendorSensorProvider> CreateVendorSensorProvider() {
    return std::make_unique<UnavailableVendorSensors>();
}

}  // namespace korvalis::platform
