// cellFs's registration.
#pragma once

// Registers the file-system context rows.
void ppu_fs_register_upstream(void);
