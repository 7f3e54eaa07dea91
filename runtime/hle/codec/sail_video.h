// The movie bridge's boot and shutdown services.
#pragma once

// Registers the movie bridge's context rows.
void telvoro_install_video(void);
// Stops movie playback at the end of the session.
void telvoro_shutdown_video(void);
