// Preferences, after the platform's user defaults: a registration domain
// of defaults kept in memory only, and the application's own values, kept
// in $XDG_CONFIG_HOME/kestrune/preferences.json (a JSON object of the keys
// that were set). The file is read on first use and written whole on each
// change, through a temporary file renamed over it, so a reader never sees
// half a file; temporary files that interrupted writers left are removed
// at the first read. A damaged file (one that does not parse, is no object
// or nests deeper than 64 levels) is moved aside as
// preferences.json.bad-<time> with one line saying so, and the settings
// start from their defaults; one that cannot be moved is never written over.
//
// A read takes the application's value when it has the type asked for and
// the registered default otherwise: a hand-edited value of the wrong type
// does not leak into the reader. Booleans also take numbers (non-zero is
// on); integers and doubles take either kind of number. Dictionaries pass
// as the text of a JSON object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum host_pref_type : int {
    HOST_PREF_NONE,
    HOST_PREF_STRING,
    HOST_PREF_BOOL,
    HOST_PREF_INTEGER,
    HOST_PREF_DOUBLE,
    HOST_PREF_DICTIONARY,
};

// The registration domain.
void host_prefs_register_string(const char* key, const char* value);
void host_prefs_register_bool(const char* key, bool value);
void host_prefs_register_integer(const char* key, int64_t value);
void host_prefs_register_double(const char* key, double value);

// Type of the value a read would start from: the application's, else the
// registered default; HOST_PREF_NONE when neither has the key.
host_pref_type host_prefs_type(const char* key);
// True when the application's domain holds the key (of any type).
bool host_prefs_is_set(const char* key);

// Typed reads; `fallback` when neither domain holds a value of the type.
// The string is copied into out (cut to fit, terminated); false, out
// empty, when there is none.
bool host_prefs_string(const char* key, char* out, size_t size);
bool host_prefs_bool(const char* key, bool fallback);
int64_t host_prefs_integer(const char* key, int64_t fallback);
double host_prefs_double(const char* key, double fallback);
// The dictionary as JSON text; returns its length (out holds it when the
// length is below size), 0 when there is none.
size_t host_prefs_dictionary(const char* key, char* out, size_t size);

// Writes into the application's domain; each rewrites the file. False when
// the file could not be written (the value is kept in memory; see
// host_prefs_failure), or for a dictionary that is not the text of a JSON
// object of at most 64 levels.
bool host_prefs_set_string(const char* key, const char* value);
bool host_prefs_set_bool(const char* key, bool value);
bool host_prefs_set_integer(const char* key, int64_t value);
bool host_prefs_set_double(const char* key, double value);
bool host_prefs_set_dictionary(const char* key, const char* json_object);
// Removes the key from the application's domain (the default shows again).
bool host_prefs_remove(const char* key);

// Reads the file again, dropping the application's values in memory.
void host_prefs_reload(void);

// Why the last write failed: the file or folder and the error.
std::string host_prefs_failure(void);
// Where the lines about a damaged file go (null: standard error).
void host_prefs_set_reporter(void (*reporter)(const char* line));
