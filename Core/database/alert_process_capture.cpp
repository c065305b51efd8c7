/*
 * Stores, for one alert, a snapshot of the programs using the machine's resources, one
 * alert_processes row per program rather than per process. Top lists from the hardware monitor are
 * merged by pid, then grouped by executable name, summed and ranked per resource. Each group is
 * inserted with pid 0 and "<aggregated>" as its command line, all inside one SafeExecute call.
 */
#include <algorithm>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "Core/shared-utils/logger.h"
#include "db_operations_handler.h"
#include "platform/text_parse.h"

namespace Korvalis::Database {

namespace {

// Memory in MB; network and disk in MiB per second.
struct ProcessEntry {
    std::string name;
    std::string path;
    double cpu = 0;
    double memory = 0;
    double gpu = 0;
    double network = 0;
    double disk = 0;
};

// A rank stays 999 when its total is 0.
struct Group {
    std::string display_name;
    double cpu = 0;
    double memory = 0;
    double gpu = 0;
    double network = 0;
    double disk = 0;
    int rank_cpu = 999;
    int rank_memory = 999;
    int rank_disk = 999;
};

// The path's file name wins over the process name, lowercased with ".exe" dropped:
// "C:\Apps\Foo.EXE" and "foo" both give "foo". A bare ".exe" is kept.
std::string ProgramKey(const ProcessEntry& e) {
    std::string key = e.name;
    if (!e.path.empty()) {
        std::size_t slash = e.path.find_last_of("\\/");
        std::string last = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
        if (!last.empty()) key = last;
    }
    korvalis::platform::AsciiLowerInPlace(key);
    if (key.size() > 4 && key.ends_with(".exe")) key.resize(key.size() - 4);
    return key;
}

void Rank(std::vector<Group*>& groups, double Group::*total, int Group::*rank) {
    std::vector<Group*> order(groups);
    // Sorted on a copy; stable, so equal totals keep the caller's order, which comes from
    // unordered_map iteration.
    std::stable_sort(order.begin(), order.end(), [&](Group* a, Group* b) { return a->*total > b->*total; });
    int next = 1;
    // Totals 30, 10, 0 give ranks 1, 2, 999.
    for (Group* g : order) g->*rank = g->*total > 0 ? next++ : 999;
}

}  // namespace

DbResult DbOperationsHandler::CaptureProcessesForAlert(const std::string& alert_id) {
    return SafeExecute(
        [this, &alert_id]() {
            AlertProcessSource* source = hardware_monitor_.load();
            if (source == nullptr) return DbResult::Fail("Hardware monitor not available");
            auto cpu = source->GetTopProcesses(0, 10);
            auto mem = source->GetTopProcesses(2, 10);
            auto gpu = source->GetTopProcesses(1, 10);
            auto net = source->GetTopNetworkProcesses(10);
            auto disk = source->GetTopDiskProcesses(10);

            std::map<std::uint32_t, ProcessEntry> entries;
            // A process found in several lists becomes one entry; its cpu and memory come only
            // from the record that created it. gpu, network and disk are set from their own lists
            // and stay 0 elsewhere.
            auto entry_for = [&entries](const AlertProcessRecord& r) -> ProcessEntry& {
                auto it = entries.find(r.pid);
                if (it == entries.end()) {
                    ProcessEntry e;
                    e.name = r.name;
                    e.path = r.path;
                    e.cpu = r.cpu_percent;
                    e.memory = static_cast<double>(r.memory_mb);
                    it = entries.emplace(r.pid, std::move(e)).first;
                }
                return it->second;
            };
            for (const auto& r : cpu) entry_for(r);
            for (const auto& r : mem) entry_for(r);
            for (const auto& r : gpu) entry_for(r).gpu = r.gpu_percent;
            for (const auto& r : net) entry_for(r).network = r.network_bytes_per_sec / 1048576.0;
            for (const auto& r : disk) entry_for(r).disk = r.disk_bytes_per_sec / 1048576.0;

            std::unordered_map<std::string, Group> groups;
            groups.reserve(entries.size());
            for (const auto& [pid, e] : entries) {
                std::string key = ProgramKey(e);
                Group& g = groups[key];
                // std::map walks pids in ascending order, so the lowest pid names the group, by
                // its process name or else by the key.
                if (g.display_name.empty()) g.display_name = e.name.empty() ? key : e.name;
                g.cpu += e.cpu;
                g.memory += e.memory;
                g.gpu += e.gpu;
                g.network += e.network;
                g.disk += e.disk;
            }
            std::vector<Group*> list;
            // The pointers stay valid because groups gets no insertions after this point.
            for (auto& [key, g] : groups) list.push_back(&g);
            Rank(list, &Group::cpu, &Group::rank_cpu);
            Rank(list, &Group::memory, &Group::rank_memory);
            Rank(list, &Group::disk, &Group::rank_disk);

            bool has_disk = false;
            // Column 1 of table_info is the column name; without disk_mbps the 11-column insert is
            // used, and disk totals and ranks are left out.
            if (auto info = manager_.Prepare("PRAGMA table_info(alert_processes)")) {
                while (info->StepRow()) {
                    if (info->GetText(1) == "disk_mbps") has_disk = true;
                }
            }
            const char* sql13 =
                "INSERT OR IGNORE INTO alert_processes (alert_id, process_name, process_pid, cpu_percent, "
                "memory_mb, "
                "gpu_percent, network_mbps, disk_mbps, rank_cpu, rank_memory, rank_disk, user_name, "
                "command_line) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
            const char* sql11 =
                "INSERT OR IGNORE INTO alert_processes (alert_id, process_name, process_pid, cpu_percent, "
                "memory_mb, "
                "gpu_percent, network_mbps, rank_cpu, rank_memory, user_name, command_line) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
            std::size_t not_stored = 0;
            std::string why;
            for (Group* g : list) {
                auto stmt = manager_.Prepare(has_disk ? sql13 : sql11);
                if (!stmt) return DbResult::Fail("Database not open", kDbErrorNotInitialized);
                if (!stmt->IsValid())
                    return DbResult::Fail("Process capture not prepared: " + stmt->FailureText());
                // The running index keeps both statement shapes aligned: the disk binds are
                // skipped along with their columns.
                int i = 1;
                stmt->BindText(i++, alert_id);
                stmt->BindText(i++, g->display_name);
                stmt->BindInt(i++, 0);
                stmt->BindDouble(i++, g->cpu);
                stmt->BindDouble(i++, g->memory);
                stmt->BindDouble(i++, g->gpu);
                stmt->BindDouble(i++, g->network);
                if (has_disk) stmt->BindDouble(i++, g->disk);
                stmt->BindInt(i++, g->rank_cpu);
                stmt->BindInt(i++, g->rank_memory);
                if (has_disk) stmt->BindInt(i++, g->rank_disk);
                stmt->BindText(i++, "");
                stmt->BindText(i++, "<aggregated>");
                // A failed row is counted and its message kept (the last one wins), and the other
                // groups are still stored; a row that INSERT OR IGNORE skips counts as success.
                if (!stmt->Step()) {
                    ++not_stored;
                    why = stmt->FailureText();
                }
            }
            if (not_stored > 0) {
                return DbResult::Fail(fmt::format("{} of {} process groups for alert {} not stored: {}",
                                                  not_stored, list.size(), alert_id, why));
            }
            KLOG(Database, Debug,
                 "[DB] Captured (aggregated) {} process groups for alert {} (CPU list: {}, Memory list: {}, "
                 "GPU list: "
                 "{}, Network list: {})",
                 list.size(), alert_id, cpu.size(), mem.size(), gpu.size(), net.size());
            return DbResult::Ok(static_cast<std::int32_t>(list.size()));
        },
        "CaptureProcessesForAlert");
}

}  // namespace Korvalis::Database
