// Pass schedules: which bytes each pass of each method writes, and the
// filling of a buffer with a fixed pattern.
#include <string.h>

#include "shred.h"

namespace {

// Gutmann passes 10 to 25 (indices 9 to 24): entry i is 0x11 * i.
constexpr uint8_t g_single_bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

constexpr shred_pattern random_pattern() {
    return shred_pattern{SHRED_PATTERN_RANDOM, 0, {0, 0, 0}};
}

constexpr shred_pattern byte_pattern(uint8_t value) {
    return shred_pattern{SHRED_PATTERN_BYTE, value, {0, 0, 0}};
}

constexpr shred_pattern triple_pattern(uint8_t first, uint8_t second, uint8_t third) {
    return shred_pattern{SHRED_PATTERN_TRIPLE, 0, {first, second, third}};
}

// 0x00, 0xFF, random: the DoD 3-pass scheme, and the rule for Custom and
// unknown methods. C's remainder keeps the sign, so -1 and -2 are random.
shred_pattern zero_ones_random(int32_t pass_index) {
    switch (pass_index % 3) {
        case 0: return byte_pattern(0x00);
        case 1: return byte_pattern(0xFF);
        default: return random_pattern();
    }
}

shred_pattern dod3_pattern(int32_t pass_index) {
    if (pass_index < 0 || pass_index > 2) return random_pattern();
    return zero_ones_random(pass_index);
}

shred_pattern dod7_pattern(int32_t pass_index) {
    if (pass_index < 0 || pass_index > 5) return random_pattern();
    return zero_ones_random(pass_index);
}

shred_pattern gutmann_pattern(int32_t pass_index) {
    if (pass_index >= 9 && pass_index <= 24) return byte_pattern(g_single_bytes[pass_index - 9]);
    switch (pass_index) {
        case 4: return byte_pattern(0x55);
        case 5: return byte_pattern(0xAA);
        case 6:
        case 25: return triple_pattern(0x92, 0x49, 0x24);
        case 7:
        case 26: return triple_pattern(0x49, 0x24, 0x92);
        case 8:
        case 27: return triple_pattern(0x24, 0x92, 0x49);
        case 28: return triple_pattern(0x6D, 0xB6, 0xDB);
        case 29: return triple_pattern(0xB6, 0xDB, 0x6D);
        case 30: return triple_pattern(0xDB, 0x6D, 0xB6);
        default: return random_pattern();  // 0-3, 31-34 and everything outside the scheme
    }
}

// Writes one triple, then doubles the filled prefix with memcpy. The prefix
// length is always a multiple of 3, so the copy continues the sequence.
void fill_triple(const uint8_t triple[3], uint8_t *buffer, size_t length) {
    for (size_t k = 0; k < length && k < 3; ++k) buffer[k] = triple[k];
    size_t filled = 3;
    while (filled < length) {
        size_t copy = filled < length - filled ? filled : length - filled;
        memcpy(buffer + filled, buffer, copy);
        filled += copy;
    }
}

}  // namespace

extern "C" {

shred_pattern shred_get_pattern(shred_method method, int32_t pass_index) {
    switch (method) {
        case SHRED_METHOD_QUICK: return random_pattern();
        case SHRED_METHOD_DOD_3PASS: return dod3_pattern(pass_index);
        case SHRED_METHOD_DOD_7PASS: return dod7_pattern(pass_index);
        case SHRED_METHOD_GUTMANN: return gutmann_pattern(pass_index);
        default: return zero_ones_random(pass_index);
    }
}

void shred_fill_pattern_buffer(const shred_pattern *pattern, uint8_t *buffer, size_t length) {
    if (pattern == nullptr || buffer == nullptr || length == 0) return;
    switch (pattern->kind) {
        case SHRED_PATTERN_BYTE: memset(buffer, pattern->byte, length); return;
        case SHRED_PATTERN_TRIPLE: fill_triple(pattern->triple, buffer, length); return;
        default: shred_fill_random(buffer, length); return;
    }
}

}  // extern "C"
