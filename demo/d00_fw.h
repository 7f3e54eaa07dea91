/* The d00 road's firmware calls: cellFs, in the shapes of the fs road. */
#ifndef DEMO_D00_FW_H
#define DEMO_D00_FW_H

#include "fs_fw.h"

#define CELL_FS_SEEK_END 2

#endif
