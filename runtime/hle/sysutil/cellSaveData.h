// cellSaveData: what the system library's registration calls.
#pragma once

// Registers the context rows of the automatic save and load calls, whose
// handlers take a ninth argument from the guest stack.
void cellSaveData_register_ctx_handlers(void);
