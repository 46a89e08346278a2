// SPDX-License-Identifier: MIT
// The random source: random bytes and random names.
#ifndef SHRED_RANDOM_H
#define SHRED_RANDOM_H

#include <stddef.h>
#include <stdint.h>

namespace shred {

void fill_random(uint8_t *buffer, size_t length);
void random_name(char *buffer, size_t length);  // length characters and a NUL
int random_device_open();                       // 0 when the device is open
void random_device_close();

}  // namespace shred

#endif  // SHRED_RANDOM_H
