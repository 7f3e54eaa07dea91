// What the runtime asks of the application shell.
#pragma once

// The application's foreground flag: 1 while active, 0 in the background.
int telvoro_ios_in_foreground(void);
void telvoro_ios_set_foreground(int active);
