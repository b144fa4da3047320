// Giving a new destination the source's times, owner, extended attributes
// and permissions as the settings ask.
#pragma once

#include "copy/copy_entry.h"

// 0, or 1 when a failure that counts has been reported.
int keep_attributes_of(entry_state &state);

// Whether a failed change of owner (its errno given) goes unreported: an
// ordinary user cannot give files away, and that is not worth a word.
bool ownership_failure_is_quiet(const copy_settings *co, int errnum);
