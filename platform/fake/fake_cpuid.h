// CPUID leaves from a table, for tests of the processor record.
#pragma once

#include <map>
#include <utility>

#include "platform/cpu_topology.h"

namespace korvalis::platform {

class FakeCpuid final : public CpuidReader {
  public:
    void Set(std::uint32_t leaf, std::uint32_t subleaf, CpuidRegs regs) { leaves_[{leaf, subleaf}] = regs; }
    void Set(std::uint32_t leaf, CpuidRegs regs) { Set(leaf, 0, regs); }
    // Leaf 0 with the given highest leaf and vendor text ("GenuineIntel").
    void SetVendor(std::uint32_t max_leaf, const char* vendor12);
    CpuidRegs Query(std::uint32_t leaf, std::uint32_t subleaf) const override;

  private:
    std::map<std::pair<std::uint32_t, std::uint32_t>, CpuidRegs> leaves_;
};

}  // namespace korvalis::platform
