// cellNetCtl and cellNet: the network as an offline console or one behind
// an ordinary home router, and a small synchronous name resolver.
#pragma once

#include <cstdint>

// The 32-bit FNV-1a hash of a text (the basis of the console's Ethernet
// address).
uint32_t netctl_fnv1a(const char* text);
