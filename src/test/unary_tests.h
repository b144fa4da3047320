// Unary operator terms: string emptiness, file existence, type, mode bits,
// ownership and size, terminal descriptors, and access checks answered for
// the effective user and group IDs.
#pragma once

struct parse_state;

// Evaluates the unary term whose operator is at arg_pos and leaves arg_pos
// after its operand.
bool evaluate_unary(parse_state &state);
