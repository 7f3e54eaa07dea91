/* The d00 road on Linux: its cellFs calls are the fs road's stand-ins
 * (fs_linux.c), which read the real index; without the content mod's
 * overlay the road reports that and has nothing more to check. */
typedef int demo_d00_linux_uses_fs_stand_ins;
