// Scripted vendor sensor provider for tests: rows per query text, and a record of the queries run.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/vendor_sensors.h"

namespace korvalis::platform {

class FakeVendorSensorRow final : public VendorSensorRow {
  public:
    FakeVendorSensorRow& Set(const std::string& property, VendorValue value);
    FakeVendorSensorRow& SetString(const std::string& property, const std::string& text);
    FakeVendorSensorRow& SetInt32(const std::string& property, std::int32_t value);
    FakeVendorSensorRow& SetDouble(const std::string& property, double value);
    VendorValue Get(std::string_view property) const override;

  private:
    std::map<std::string, VendorValue, std::less<>> values_;
};

class FakeVendorSensorProvider final : public VendorSensorProvider {
  public:
    bool available = true;                                         // Connect's answer
    std::map<std::string, std::vector<FakeVendorSensorRow>> rows;  // by exact query text
    std::vector<std::string> queries;                              // every query run, in order
    std::string connected_namespace;

    bool Connect(const std::string& name_space) override;
    bool Query(const std::string& query, const std::function<void(const VendorSensorRow&)>& on_row) override;
};

}  // namespace korvalis::platform
