// What the runtime asks of the application shell.
#pragma once

// The application's foreground flag: 1 while active, 0 in the background.
// Going to the background stops the controllers' rumble.
int telvoro_ios_in_foreground(void);
void telvoro_ios_set_foreground(int active);

// The application's activity changes: resigning active releases the touch
// controls and leaves the foreground; becoming active enters it again.
void telvoro_ios_will_resign_active(void);
void telvoro_ios_did_become_active(void);
