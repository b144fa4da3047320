// The checks and choices made once the options are read, in the order the
// command line is judged; all of them happen before any file is touched.
#pragma once

struct copy_settings;

// -d with -s, the backup suffix, the backup kind (a bad CONTROL word ends
// the run with the usage hint).
void settle_options(copy_settings *settings);

// "too few arguments" and the usage hint unless the operand count fits
// the form.
void check_operand_count(int count);

// install_mode from -m ("invalid mode %s" ends the run).
void compute_install_mode();
