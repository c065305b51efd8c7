// Where the program keeps its data, where it is installed and where its sockets live.
#pragma once

#include <filesystem>

namespace korvalis::platform {

// $PROGRAMDATA when set and not empty; else /var/lib when writable; else $XDG_STATE_HOME or
// ~/.local/state. Nothing is created.
std::filesystem::path ProgramDataDir();

// The folder that holds the running executable (from /proc/self/exe).
std::filesystem::path ProgramDir();

// The running executable itself; empty when it cannot be read.
std::filesystem::path ProgramPath();

// True when the program runs with administrator rights (effective uid 0).
bool IsAdministrator();

// <ProgramData>/Korvalis/run: sockets and pid files. Nothing is created.
std::filesystem::path RuntimeDir();

}  // namespace korvalis::platform
