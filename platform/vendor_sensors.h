// Rows of a board maker's management provider (fan, temperature and numeric sensor classes)
// with typed properties. No such provider exists on Linux: the live source never connects;
// tests drive the row parsing through the fake in platform/fake/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvalis::platform {

// One property as the provider types it.
struct VendorValue {
    enum class Kind {
        Missing,  // the row has no such property (the read failed)
        Null,     // present but null
        String,
        NullString,  // a string-typed property without a string
        Int16,
        UInt8,
        UInt16,
        Int32,
        UInt32,
        Int64,
        UInt64,
        Float,
        Double,
        Bool,
        Other,
    };
    Kind kind = Kind::Missing;
    std::string text;                    // String
    std::int64_t integer = 0;            // integer kinds and Bool
    std::uint64_t unsigned_integer = 0;  // UInt64
    double real = 0.0;                   // Float and Double
};

class VendorSensorRow {
  public:
    virtual ~VendorSensorRow() = default;
    virtual VendorValue Get(std::string_view property) const = 0;
};

class VendorSensorProvider {
  public:
    virtual ~VendorSensorProvider() = default;
    // Opens the provider's namespace; false when the machine has none.
    virtual bool Connect(const std::string& name_space) = 0;
    // Runs a query and hands every row to `on_row` in order; false when the query is refused.
    virtual bool Query(const std::string& query,
                       const std::function<void(const VendorSensorRow&)>& on_row) = 0;
};

// The live provider: on Linux it never connects.
std::unique_ptr<VendorSensorProvider> CreateVendorSensorProvider();

}  // namespace korvalis::platform
