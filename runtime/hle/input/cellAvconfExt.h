// cellAvconfExt: what the system library's registration calls.
#pragma once

// Registers the context row that overrides cellVideoOutSetGamma.
void avconf_register_ctx(void);
