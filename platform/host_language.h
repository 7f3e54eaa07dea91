// The host's preferred languages, where a desktop's language settings would
// give them: the entries of the LANGUAGE list ("pt_BR:pt:en"), else the
// language of the first of LC_ALL, LC_MESSAGES and LANG that is set ("C" and
// "POSIX" name none). A locale's codeset and modifier are dropped
// ("de_DE.UTF-8@euro" gives "de_DE").
#pragma once

#include <cstddef>

constexpr int k_host_languages_max = 8;
constexpr size_t k_host_language_bytes = 32;

struct host_languages {
    int count;
    char names[k_host_languages_max][k_host_language_bytes];  // in order of preference
};

// Fills `out` (count 0 when the host names none); entries too long to keep
// are cut to fit, those past k_host_languages_max left out.
void host_preferred_languages(host_languages* out);

// Copies the first preferred language into out (size bytes, at least 1),
// cut to fit and terminated. False, and out empty, when the host names none.
bool host_preferred_language(char* out, size_t size);
