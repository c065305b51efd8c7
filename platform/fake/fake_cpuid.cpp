/*
 * Serves CPUID results from a map keyed by leaf and subleaf. SetVendor fills leaf 0, and any leaf
 * that was never set reads as default registers.
 */
#include "platform/fake/fake_cpuid.h"

#include <cstring>

namespace korvalis::platform {

void FakeCpuid::SetVendor(std::uint32_t max_leaf, const char* vendor12) {
    CpuidRegs r;
    r.eax = max_leaf;
    // The 12 vendor bytes go into EBX, EDX and ECX in that order, four bytes each, which is how
    // leaf 0 returns them.
    std::memcpy(&r.ebx, vendor12, 4);
    std::memcpy(&r.edx, vendor12 + 4, 4);
    std::memcpy(&r.ecx, vendor12 + 8, 4);
    Set(0, r);
}

CpuidRegs FakeCpuid::Query(std::uint32_t leaf, std::uint32_t subleaf) const {
    auto it = leaves_.find({leaf, subleaf});
    return it == leaves_.end() ? CpuidRegs{} : it->second;
}

}  // namespace korvalis::platform
