// The end of the game a player asks for (a signal, the window closing):
// what is being saved is kept, the sound stops, and the process ends.
#pragma once

class LauncherController;

// An open save picker answers no choice, a save in progress finishes (up to
// 1.5 s), the movie and the sound stop, the terminal is given back; then
// the process ends with `status`. From any thread; `why` names the cause
// in the line it writes ("SIGTERM").
[[noreturn]] void launcher_quit(LauncherController* launcher, int status, const char* why);
