// Giving a new destination the source's times, owner, extended attributes
// and permissions as the settings ask.
#pragma once

#include "copy/entry_state.h"

// 0, or 1 when a failure that counts has been reported.
int keep_attributes_of(entry_state &state);
