// The application's folders on a desktop host, after the XDG base
// directories: Documents is the --data folder, else
// $XDG_DATA_HOME/kestrune/documents; Application Support
// $XDG_DATA_HOME/kestrune/support; Caches $XDG_CACHE_HOME/kestrune; the
// preferences live in $XDG_CONFIG_HOME/kestrune. An unset or relative XDG
// variable means its default under $HOME (.local/share, .cache, .config).
// The bundle's resources are the folder `resources` beside the executable.
#pragma once

#include <cstddef>

enum host_folder : int {
    HOST_FOLDER_DOCUMENTS,
    HOST_FOLDER_SUPPORT,
    HOST_FOLDER_CACHES,
    HOST_FOLDER_CONFIG,
    HOST_FOLDER_RESOURCES,
};

// Names the --data folder as Documents (null or empty: the XDG one again).
void host_folders_set_data(const char* path);

// Writes the folder's path into out (size bytes). With `create` the folder
// and its parents are made when missing (mode 0700; never the resources).
// False, and out empty, when there is no home to put it under, the path
// does not fit or it cannot be made (errno then says why).
bool host_folder_path(host_folder which, bool create, char* out, size_t size);
