// SPDX-License-Identifier: MIT
// The method catalogue and the bytes of every pass.
#ifndef SHRED_PATTERNS_H
#define SHRED_PATTERNS_H

#include <stddef.h>
#include <stdint.h>

#include "shred.h"

namespace shred {

bool method_known(shred_method method);
const char *method_name(shred_method method);
int32_t method_passes(shred_method method);
shred_pattern pattern_of(shred_method method, int32_t pass_index);

// Fills buffer with a fixed pattern; a triple starts at element `phase`
// (0..2), so that a pass written in several chunks stays one repetition.
void fill_fixed(const shred_pattern &pattern, uint8_t *buffer, size_t length, unsigned phase);

}  // namespace shred

#endif  // SHRED_PATTERNS_H
