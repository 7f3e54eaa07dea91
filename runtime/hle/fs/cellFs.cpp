// The cellFs firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"
#include "runtime/hle/fs/cellFs.h"

#define PS3_HLE_LIBRARY "cellFs"

// Provisional: the file-system handlers are the plain defaults, so there are
// no context rows to put in front of them.
void ppu_fs_register_upstream(void) {}

PS3_HLE_DEFAULT(cellfs_set_root_path)
PS3_HLE_DEFAULT(cellfs_add_path_mapping)
PS3_HLE_DEFAULT(cellfs_translate_path)
PS3_HLE_DEFAULT(cellFsOpen)
PS3_HLE_DEFAULT(cellFsClose)
PS3_HLE_DEFAULT(cellFsRead)
PS3_HLE_DEFAULT(cellFsWrite)
PS3_HLE_DEFAULT(cellFsLseek)
PS3_HLE_DEFAULT(cellFsFstat)
PS3_HLE_DEFAULT(cellFsStat)
PS3_HLE_DEFAULT(cellFsTruncate)
PS3_HLE_DEFAULT(cellFsFtruncate)
PS3_HLE_DEFAULT(cellFsGetBlockSize)
PS3_HLE_DEFAULT(cellFsGetFreeSize)
PS3_HLE_DEFAULT(cellFsChmod)
PS3_HLE_DEFAULT(cellFsOpendir)
PS3_HLE_DEFAULT(cellFsReaddir)
PS3_HLE_DEFAULT(cellFsClosedir)
PS3_HLE_DEFAULT(cellFsMkdir)
PS3_HLE_DEFAULT(cellFsRename)
PS3_HLE_DEFAULT(cellFsUnlink)
PS3_HLE_DEFAULT(cellFsUtilMkdirAll)
PS3_HLE_DEFAULT(cellFsUtilGetFileSize)
PS3_HLE_DEFAULT(cellFsUtilReadFile)
PS3_HLE_DEFAULT(cellFsUtilWriteFile)
PS3_HLE_DEFAULT(cellFsUtilCopyFile)
PS3_HLE_DEFAULT(cellFsUtilExists)
