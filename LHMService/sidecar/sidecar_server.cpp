/*
 * Serves the sensor protocol from a single thread that polls a listening local socket, a wake
 * event, an optional watch on the parent process and up to kMaxClients connections. Each client's
 * bytes collect in its pending buffer and are split into lines. A batch line is answered with
 * BuildBatchReply(reader_.Read()), a shutdown line sets stop_, and any other line drops that
 * client. Stop may be called from another thread or a signal handler: it sets stop_ and raises
 * wake_, so a blocked poll returns and the loop sees the flag.
 */
#include "LHMService/sidecar/sidecar_server.h"

#include <memory>
#include <vector>

#include "LHMService/integration/lhm_protocol.h"
#include "LHMService/sidecar/batch_reply.h"
#include "platform/child_process.h"

namespace korvalis::sidecar {

namespace p = hardware::lhm_protocol;
using namespace std::chrono_literals;

// reader_ takes options_.root and not options, because options_ is declared first and already
// holds the moved-in value.
SidecarServer::SidecarServer(SidecarOptions options) : options_(std::move(options)), reader_(options_.root) {}

void SidecarServer::Stop() noexcept {
    // The flag is stored before the wake is raised, so the woken loop finds it set.
    stop_.store(true);
    wake_.Raise();
}

int SidecarServer::Run(std::string* error) {
    // The socket is created with mode 0600. If it cannot be opened, Listen fills error (for
    // example with "already served" when another server holds the path) and Run returns 1.
    auto server = platform::LocalPipeServer::Listen(options_.socket_path, 0600, error);
    if (!server) return 1;
    std::unique_ptr<platform::ProcessWatch> parent;
    // A parent_pid of 0 means no watch, and the loop then ends only on a stop or a poll failure.
    if (options_.parent_pid > 0) parent = std::make_unique<platform::ProcessWatch>(options_.parent_pid);

    struct Client {
        std::unique_ptr<platform::LocalPipeConnection> conn;
        std::string pending;
    };
    std::vector<Client> clients;
    // Lines are split on '\n' and the newline is dropped, so the requests are compared without
    // their trailing newline.
    const std::string_view batch = p::kBatchRequest.substr(0, p::kBatchRequest.size() - 1);
    const std::string_view shutdown = p::kShutdownRequest.substr(0, p::kShutdownRequest.size() - 1);

    std::vector<int> fds;
    std::vector<bool> ready;
    while (!stop_.load()) {
        if (parent && parent->Gone()) break;
        // Fixed slots: 0 is the listener, 1 is the wake event, 2 is the parent watch, and clients
        // start at 3, so ready[3 + i] belongs to clients[i].
        fds.assign({server->Fd(), wake_.Fd(), parent ? parent->Fd() : -1});
        for (const auto& c : clients) fds.push_back(c.conn->Fd());
        // The parent's end and a stop both wake the poll; only a kernel without pidfds leaves the
        // parent to be looked at once a second.
        const auto wait = parent && parent->Fd() < 0 ? 1000ms : 60000ms;
        if (platform::PollReadable(fds, ready, wait) < 0) break;
        // Clearing the wake event lets the next poll block again.
        if (ready[1]) wake_.Clear();
        if (ready[0]) {
            if (auto conn = server->Accept(0ms)) {
                // Beyond the limit the connection is closed at once.
                if (clients.size() < kMaxClients) clients.push_back({std::move(conn), {}});
            }
        }
        // The index advances only for a kept client, and each erase removes the matching entries
        // from both clients and ready so the two stay aligned.
        for (std::size_t i = 0; i < clients.size();) {
            bool keep = true;
            if (ready[3 + i]) {
                Client& c = clients[i];
                // The read status is checked only after the buffered lines are handled, so
                // requests that arrived just before the peer closed still get answers.
                auto status = c.conn->ReadAvailable(c.pending, kMaxRequestBytes);
                std::size_t nl;
                // Several requests from one read are handled in order; "BATCH:ALL\nSHUTDOWN\n"
                // sends a reply and then sets the stop flag. After a client is dropped, no further
                // lines from it are handled.
                while (keep && (nl = c.pending.find('\n')) != std::string::npos) {
                    std::string line = c.pending.substr(0, nl);
                    c.pending.erase(0, nl + 1);
                    // Lines ending in CRLF are accepted as well.
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    if (line == batch) {
                        std::string reply = BuildBatchReply(reader_.Read());
                        // A send that misses the exchange deadline, or fails, drops only this
                        // client.
                        keep = c.conn->Send(reply, std::chrono::steady_clock::now() + p::kExchangeTimeout) ==
                               platform::PipeStatus::Ok;
                    } else if (line == shutdown) {
                        // Shutdown finishes the current pass over the clients, and the loop ends
                        // at its next check.
                        stop_.store(true);
                    } else {
                        keep = false;  // not our protocol
                    }
                }
                if (status != platform::PipeStatus::Ok) keep = false;
            }
            if (keep) {
                ++i;
            } else {
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
                ready.erase(ready.begin() + 3 + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    // Every end after a successful listen returns 0, whether it came from a stop, from the parent
    // ending or from a poll failure.
    return 0;
}

}  // namespace korvalis::sidecar
