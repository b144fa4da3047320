// Message translation: every text a user may read passes through _().
// N_() marks a text for the catalogue without translating it where it stands.
#pragma once

#include <libintl.h>

#define _(text) gettext(text)
#define N_(text) text
