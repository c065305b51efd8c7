// Where the program keeps its data, where it is installed and where its sockets live.
#pragma once

#include <filesystem>

namespace korvalis::platform {

// $PROGRAMDATA when set and not empty; else /var/lib when writable; else $XDG_STATE_HOME or
// ~/.local/state. Nothing is created.
std::filesystem::path ProgramDataDir();

// The folder that holds the running executable (from /proc/self/exe).
std::filesystem::path ProgramDir();

// <ProgramData>/Korvalis/run: sockets and pid files. Nothing is created.
std::filesystem::path RuntimeDir();

}  // namespace korvalis::platform
