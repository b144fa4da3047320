// Access checks answered for the effective user and group IDs.
#pragma once

// The system's access check of `name` for `mode` (R_OK 4, W_OK 2, X_OK 1)
// as the effective IDs: 0 granted, -1 refused.
int effective_access(const char *name, int mode);
