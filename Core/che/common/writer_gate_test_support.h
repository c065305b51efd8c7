// A way for tests to hold the database writer: a save or a write queued behind the gate waits
// until the test opens it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "Core/database/db_operations_handler.h"
#include "Core/database/db_test_support.h"

namespace Korvalis::CHE::testing {

// The CHE tests poll with the database tests' deadline.
using Database::testing::WaitUntil;

// Blocks the database writer until opened.
struct WriterGate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool reached = false;
    void Hold(Database::DbOperationsHandler& handler) {
        handler.QueueWriteOperation(
            [this] {
                std::unique_lock<std::mutex> lock(m);
                reached = true;
                cv.notify_all();
                cv.wait(lock, [this] { return open; });
                return Database::DbResult::Ok();
            },
            "test gate");
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return reached; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

}  // namespace Korvalis::CHE::testing
