// The conversions behind the RPC answers (process lists, hardware inventory, decision records)
// over records whose texts and figures come from the input, as they come from the OS: every
// message must serialise and read back, and the JSON printer's direct path must print exactly
// what protobuf's own printer prints.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "Bridge/browser/grpc-server/telemetry_conversions.h"
#include "proto/proto_json.h"

namespace s = korvalis::service;

namespace {

// Draws one field's value from the input by its type, with the branch chosen at compile time. The
// static_assert condition depends on T, so it fires only when a field of an unhandled type is
// passed, and that stops the build.
template <typename T>
void Fill(FuzzedDataProvider& in, T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        // Strings are capped at 64 bytes, so one text field cannot use up the rest of the input.
        v = in.ConsumeRandomLengthString(64);
    } else if constexpr (std::is_same_v<T, bool>) {
        v = in.ConsumeBool();
    } else if constexpr (std::is_floating_point_v<T>) {
        v = in.ConsumeFloatingPoint<T>();
    } else if constexpr (std::is_integral_v<T>) {
        v = in.ConsumeIntegral<T>();
    } else if constexpr (std::is_enum_v<T>) {
        // Enums are read through their underlying type, so values outside the named enumerators
        // reach the conversions too.
        v = static_cast<T>(in.ConsumeIntegral<std::underlying_type_t<T>>());
    } else {
        static_assert(sizeof(T) == 0, "no filler for this field type");
    }
}

// The fold fills fields left to right, so the argument order decides which input bytes each field
// gets. Reordering fields changes what every stored corpus input means.
template <typename... T>
void FillAll(FuzzedDataProvider& in, T&... fields) {
    (Fill(in, fields), ...);
}

// Aborting lets the fuzzer keep the input. When PrintJsonDirect returns false, no comparison is
// made, so only messages the direct path claims to print must match the library output byte for
// byte.
template <typename M>
void Check(const M& message) {
    std::string wire;
    if (!message.SerializeToString(&wire)) std::abort();
    M back;
    if (!back.ParseFromString(wire)) std::abort();
    std::string direct;
    std::string library;
    if (korvalis::proto::PrintJsonDirect(message, &direct)) {
        if (!korvalis::proto::LibraryMessageToJson(message, &library).ok() || direct != library) std::abort();
    }
}

// Shared by both decision records, so each record's event draws its fields in the same order.
void FillProposal(FuzzedDataProvider& in, Korvalis::CHE::ProposedEvent& p) {
    FillAll(in, p.category, p.component_type, p.component_id, p.metric_name, p.units, p.value, p.reference,
            p.confidence, p.severity, p.summary, p.evidence, p.source, p.timestamp, p.ttl_seconds);
    // The count is drawn first. Once the input is used up, ConsumeIntegralInRange returns its
    // minimum of 0, so the lists then stay empty.
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
        p.reason_codes.push_back(in.ConsumeRandomLengthString(32));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);

    // One process record feeds both the disk and the network conversion, so each conversion also
    // sees figures filled for the other.
    korvalis::hardware::ProcessInfo p;
    FillAll(in, p.pid, p.name, p.executablePath, p.cpuPercent, p.memoryMB, p.privateMemoryMB,
            p.privateWorkingSetMB, p.diskReadBytesPerSec, p.diskWriteBytesPerSec, p.networkReceiveRate,
            p.networkSendRate, p.networkBytesReceived, p.networkBytesSent, p.connections, p.uptimeSeconds,
            p.parentName, p.state, p.diskMeasured);
    korvalis::ProcessMetrics disk;
    s::ConvertDiskProcessInfo(p, &disk);
    Check(disk);
    korvalis::ProcessMetrics net;
    s::ConvertNetworkProcessInfo(p, &net);
    Check(net);

    s::InventoryRecords r;
    FillAll(in, r.cpu.name, r.cpu.cores, r.cpu.threads, r.cpu.base_frequency, r.cpu.l1_cache, r.cpu.l2_cache,
            r.cpu.l3_cache, r.cpu.socket_designation, r.cpu.manufacturing_process, r.cpu.stepping,
            r.cpu.die_size);
    FillAll(in, r.gpu.name, r.gpu.vram_total_mb, r.gpu.vram_type, r.gpu.driver_version, r.gpu.pcie_generation,
            r.gpu.pcie_lanes, r.gpu.bus_width, r.gpu.driver_installed, r.gpu.data_source,
            r.gpu.driver_status_message);
    FillAll(in, r.memory.total_mb);
    // Zero to three disks are appended with emplace_back and filled in place through the returned
    // reference.
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
        auto& d = r.disks.emplace_back();
        FillAll(in, d.model, d.drive_letter, d.manufacturer, d.serial_number, d.total_gb, d.device_type,
                d.interface_type, d.firmware_version);
    }
    auto& b = r.board;
    FillAll(in, b.manufacturer, b.model, b.bios_version, b.bios_date, b.socket, b.form_factor, b.superio_chip,
            b.motherboard_serial, b.motherboard_part_number, b.motherboard_version, b.smbios_version,
            b.smbios_major_version, b.smbios_minor_version, b.rgb_supported);
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
        b.rgb_available_modes.push_back(in.ConsumeRandomLengthString(16));
    FillAll(in, r.cpu_sensor_count);
    korvalis::HardwareInventory inventory;
    s::AppendInventoryComponents(r, &inventory);
    Check(inventory);

    s::EarlyWarningRecord w;
    FillAll(in, w.id, w.confidence, w.first_detected, w.last_updated);
    FillProposal(in, w.event);
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
        w.reason_codes.push_back(in.ConsumeRandomLengthString(32));
    // The alarm record below fills fewer of its own fields, and no reason codes are added to it
    // here.
    Check(s::ToDecisionRecord(w));
    s::AlarmRecord a;
    FillAll(in, a.id, a.confidence, a.first_detected);
    FillProposal(in, a.event);
    Check(s::ToDecisionRecord(a));
    return 0;
}
