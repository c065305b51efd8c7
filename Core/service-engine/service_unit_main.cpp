// Prints the systemd unit of the service installed at PROGRAM, the text the service itself writes
// when it registers under systemd: `korvalis_service_unit PROGRAM [DATA_ROOT]`. The install script
// stages it for a package; it is not installed itself.
#include <cstdio>
#include <string>

#include "platform/service_control.h"
#include "service_identity.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: korvalis_service_unit PROGRAM [DATA_ROOT]\n");
        return 2;
    }
    korvalis::platform::ServiceConfig config;
    config.name = Korvalis::ServiceIdentity::kName;
    config.display_name = Korvalis::ServiceIdentity::kDisplayName;
    config.description = Korvalis::ServiceIdentity::kDescription;
    config.executable = argv[1];
    std::string text;
    if (!korvalis::platform::SystemdUnitText(config, &text, argc == 3 ? argv[2] : "/var/lib")) {
        std::fprintf(stderr, "korvalis_service_unit: no unit can name %s as its program\n", argv[1]);
        return 1;
    }
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0
                                                                                                       : 1;
}
