/*
 * Writes drive SMART snapshots, software-change rows and performance-degradation rows into SQLite
 * tables through the handler's manager_. StoreSmartData hands its inserts to the write queue and
 * returns before they run; the outcome of the write reaches only the done callback. The other two
 * methods run their insert through SafeExecute. Each method builds its statement with
 * manager_.Prepare, so repeated calls with the same SQL text can reuse a cached statement.
 */
#include <chrono>

#include "Core/shared-utils/logger.h"
#include "db_operations_handler.h"

namespace Korvalis::Database {

// Returns Ok with the drive count as soon as the task is queued, so the count does not show
// whether any row was written. An empty list queues nothing and returns Ok(0).
DbResult DbOperationsHandler::StoreSmartData(const std::vector<DiskSmartData>& drives, WriteCompletion done) {
    DbResult result = DbResult::Ok(static_cast<std::int32_t>(drives.size()));
    if (drives.empty()) return result;
    if (!queue_.IsRunning()) return DbResult::Fail("Write queue not running", kDbErrorNotInitialized);
    SQLiteManager* manager = &manager_;
    // The task captures the drive list by value, so it does not depend on the caller's vector. It
    // captures the manager by pointer, so the manager must still exist when the queue runs the
    // task.
    auto task = [manager, drives]() {
        if (!manager->IsInitialized() || !manager->HasConnection())
            return DbResult::Fail("Database not initialized");
        // Drives whose row could not be written; the queue reports them in one line.
        std::string missing;
        std::string why;
        // A failed insert for one drive does not stop the others. A failure to get or prepare the
        // statement returns at once and skips every drive after it.
        for (const auto& d : drives) {
            // The statement is prepared again on each pass because it leaves scope at the end of
            // the pass and is recycled into the cache. Later passes therefore get the same
            // compiled statement back.
            auto stmt = manager->Prepare(
                "INSERT INTO smart_data (timestamp, drive_letter, device_model, serial_number, "
                "health_status, "
                "health_percentage, temperature_celsius, power_on_hours, power_cycles, "
                "reallocated_sectors, "
                "pending_sectors, uncorrectable_errors, crc_errors, wear_leveling_count, ssd_life_left, "
                "media_wearout) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            if (!stmt) return DbResult::Fail("Database not open", kDbErrorNotInitialized);
            if (!stmt->IsValid())
                return DbResult::Fail("Failed to prepare SMART data query: " + stmt->FailureText());
            // The time is taken per drive, so rows from one snapshot can differ by a second when
            // the loop crosses a second boundary.
            auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
            stmt->BindInt64(1, now);
            stmt->BindText(2, d.drive_letter);
            stmt->BindText(3, d.device_model);
            stmt->BindText(4, d.serial_number);
            stmt->BindText(5, d.health_status);
            const std::int32_t ints[] = {d.health_percentage,    d.temperature_celsius, d.power_on_hours,
                                         d.power_cycles,         d.reallocated_sectors, d.pending_sectors,
                                         d.uncorrectable_errors, d.crc_errors,          d.wear_leveling_count,
                                         d.ssd_life_left,        d.media_wearout};
            // Placeholders 6 to 16 take the eleven integers in column order. For example,
            // health_percentage goes to 6 and media_wearout goes to 16.
            int index = 6;
            for (std::int32_t v : ints) stmt->BindInt(index++, v);
            if (!stmt->Step()) {
                missing += (missing.empty() ? "" : ", ") + d.drive_letter;
                // Every failed drive is named, but only the text of the last failure is kept. With
                // drives C: and D: failing, the message lists both and gives D:'s reason.
                why = stmt->FailureText();
            }
        }
        if (!missing.empty())
            return DbResult::Fail("SMART data not stored for drive(s): " + missing + ": " + why);
        return DbResult::Ok(static_cast<std::int32_t>(drives.size()));
    };
    if (!queue_.EnqueueWrite(std::move(task), "StoreSmartData", true, std::move(done))) {
        // A refused enqueue is reported as "not running" when the queue has stopped, and as "full"
        // otherwise.
        if (!queue_.IsRunning()) return DbResult::Fail("Write queue not running", kDbErrorNotInitialized);
        return DbResult::Fail("Write queue full");
    }
    return result;
}

DbResult DbOperationsHandler::SaveSoftwareChange(
    const std::string& change_id, std::int64_t timestamp, const std::string& change_type,
    const std::string& software_name, const std::string& version_before, const std::string& version_after,
    const std::string& publisher, std::int64_t size_bytes, const std::string& install_location) {
    return SafeExecute(
        [&]() {
            auto stmt = manager_.Prepare(
                "INSERT OR REPLACE INTO software_changes (change_id, timestamp, change_type, software_name, "
                "version_before, version_after, publisher, size_mb, install_location) VALUES (?, ?, ?, ?, ?, "
                "?, ?, ?, "
                "?)");
            if (!stmt) return DbResult::Fail("Failed to prepare software change query");
            stmt->BindText(1, change_id);
            stmt->BindInt64(2, timestamp);
            stmt->BindText(3, change_type);
            stmt->BindText(4, software_name);
            stmt->BindText(5, version_before);
            stmt->BindText(6, version_after);
            stmt->BindText(7, publisher);
            // Bytes become mebibytes for the size_mb column. For example, 5242880 bytes are stored
            // as 5.0.
            stmt->BindDouble(8, static_cast<double>(size_bytes) / 1048576.0);
            stmt->BindText(9, install_location);
            if (!stmt->Step()) {
                // When the statement prepared, the connection's last error explains the step
                // failure. Otherwise the statement's own message is used.
                return DbResult::Fail("Failed to save software change: " +
                                      (stmt->IsValid() ? manager_.GetLastError() : stmt->ErrorMessage()));
            }
            return DbResult::Ok(0);
        },
        "SaveSoftwareChange");
}

DbResult DbOperationsHandler::SavePerformanceDegradation(const std::string& change_id, double cpu_impact,
                                                         double memory_impact, double disk_impact,
                                                         double overall_score) {
    return SafeExecute(
        [&]() {
            // SQLite makes the row id as 32 lowercase hex characters from 16 random bytes.
            // network_impact, confidence_level and resolved are written as fixed literals rather
            // than bound values.
            auto stmt = manager_.Prepare(
                "INSERT OR REPLACE INTO performance_degradation_events (degradation_id, change_id, "
                "detection_timestamp, cpu_impact, memory_impact, disk_impact, network_impact, overall_score, "
                "confidence_level, resolved) VALUES ((lower(hex(randomblob(16)))), ?, ?, ?, ?, ?, 0.0, ?, "
                "0.85, 0)");
            if (!stmt) return DbResult::Fail("Failed to prepare performance degradation query");
            // The detection time is the current Unix time in whole seconds, taken when the
            // statement is built.
            auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
            stmt->BindText(1, change_id);
            stmt->BindInt64(2, now);
            stmt->BindDouble(3, cpu_impact);
            stmt->BindDouble(4, memory_impact);
            stmt->BindDouble(5, disk_impact);
            stmt->BindDouble(6, overall_score);
            if (!stmt->Step()) return DbResult::Fail("Failed to save performance degradation");
            return DbResult::Ok(0);
        },
        "SavePerformanceDegradation");
}

}  // namespace Korvalis::Database
