// Turning the -o and -g texts into the numeric ids to install with.
#pragma once

// Sets target_owner and target_group: a name in the user or group database
// first, else a number (decimal, 0 octal, 0x hexadecimal; anything after it
// is ignored).  -1 when not given.  An unknown owner or group ends the
// program ("invalid user %s" / "invalid group %s").
void resolve_owner_and_group();
