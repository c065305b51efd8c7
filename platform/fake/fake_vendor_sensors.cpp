/*
 * Scripted vendor sensor rows and provider. A test builds rows with chained setters and files them
 * under the exact query text; Query replays them through the callback and logs every query text,
 * so the test can check what was asked.
 */
#include "platform/fake/fake_vendor_sensors.h"

namespace korvalis::platform {

FakeVendorSensorRow& FakeVendorSensorRow::Set(const std::string& property, VendorValue value) {
    values_[property] = std::move(value);
    // Returning *this lets a test chain setters, such as row.SetString(...).SetInt32(...).
    return *this;
}

FakeVendorSensorRow& FakeVendorSensorRow::SetString(const std::string& property, const std::string& text) {
    VendorValue v;
    v.kind = VendorValue::Kind::String;
    v.text = text;
    return Set(property, v);
}

FakeVendorSensorRow& FakeVendorSensorRow::SetInt32(const std::string& property, std::int32_t value) {
    VendorValue v;
    v.kind = VendorValue::Kind::Int32;
    v.integer = value;
    return Set(property, v);
}

FakeVendorSensorRow& FakeVendorSensorRow::SetDouble(const std::string& property, double value) {
    VendorValue v;
    v.kind = VendorValue::Kind::Double;
    v.real = value;
    return Set(property, v);
}

VendorValue FakeVendorSensorRow::Get(std::string_view property) const {
    // The std::less<> comparator lets a string_view be looked up without building a string; a
    // property that was never set gives a default VendorValue.
    auto it = values_.find(property);
    return it == values_.end() ? VendorValue{} : it->second;
}

bool FakeVendorSensorProvider::Connect(const std::string& name_space) {
    connected_namespace = name_space;
    // Records the namespace and answers with `available`, whatever namespace is asked for.
    return available;
}

bool FakeVendorSensorProvider::Query(const std::string& query,
                                     const std::function<void(const VendorSensorRow&)>& on_row) {
    // Unknown queries are recorded too.
    queries.push_back(query);
    auto it = rows.find(query);
    // An unknown query fails, while a known query with an empty row list succeeds without calling
    // on_row.
    if (it == rows.end()) return false;
    for (const auto& row : it->second) on_row(row);
    return true;
}

}  // namespace korvalis::platform
