// The shell's two languages: Spanish when the first preferred language
// begins with "es", else English; chosen once per process.
#pragma once

// Whether a language name ("es-419", "pt_BR", null for none) is Spanish.
bool ui_language_is_spanish(const char* language);
// The process's choice, made on first use from the preferred languages.
bool ui_is_spanish(void);
// The text in the process's language.
const char* L(const char* english, const char* spanish);
