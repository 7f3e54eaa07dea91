// sceNpScore: what the system library's registration calls.
#pragma once

// Registers the context rows of the ranking queries, whose handlers take a
// ninth argument from the guest stack.
void np_score_register_ctx(void);
