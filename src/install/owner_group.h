// Turning the -o and -g texts into the ids install gives every file and
// directory it makes.
#pragma once

struct install_options;

// Sets target_owner and target_group from owner_text and group_text: a
// name in the user or group database first, else a number (decimal, 0
// octal, 0x hexadecimal; anything after it is ignored).  -1 when not
// given.  An unknown owner or group ends the program ("invalid user %s" /
// "invalid group %s"); the owner is resolved first.
void resolve_owner_and_group(install_options &options);
