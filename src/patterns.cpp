// SPDX-License-Identifier: MIT
// The method catalogue (names, pass counts and the pattern of every pass,
// in one table) and the filling of a buffer with a fixed pattern.
#include "patterns.h"

#include <string.h>

#include "random.h"

namespace {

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

shred_pattern quick_pattern(int32_t) { return random_pattern(); }

shred_pattern dod3_pattern(int32_t pass_index) {
    if (pass_index < 0 || pass_index > 2) return random_pattern();
    return zero_ones_random(pass_index);
}

shred_pattern dod7_pattern(int32_t pass_index) {
    if (pass_index < 0 || pass_index > 5) return random_pattern();
    return zero_ones_random(pass_index);
}

// Gutmann passes 10 to 25 (indices 9 to 24): entry i is 0x11 * i.
constexpr uint8_t g_single_bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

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

struct method_entry {
    const char *name;
    int32_t passes;  // 0: the caller chooses
    shred_pattern (*pattern)(int32_t pass_index);
};

// Indexed by shred_method. Anything else reads as g_unknown_method.
constexpr method_entry g_methods[] = {
    {"Quick (1-pass)", 1, quick_pattern},
    {"DOD 5220.22-M (3-pass)", 3, dod3_pattern},
    {"DOD 5220.22-M (7-pass)", 7, dod7_pattern},
    {"Gutmann (35-pass)", 35, gutmann_pattern},
    {"Custom", 0, zero_ones_random},
};
constexpr method_entry g_unknown_method = {"Unknown", 1, zero_ones_random};

const method_entry &entry_of(shred_method method) {
    if (!shred::method_known(method)) return g_unknown_method;
    return g_methods[method];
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

namespace shred {

bool method_known(shred_method method) {
    return method >= 0 &&
           method < static_cast<shred_method>(sizeof g_methods / sizeof g_methods[0]);
}

const char *method_name(shred_method method) { return entry_of(method).name; }

int32_t method_passes(shred_method method) { return entry_of(method).passes; }

shred_pattern pattern_of(shred_method method, int32_t pass_index) {
    return entry_of(method).pattern(pass_index);
}

void fill_fixed(const shred_pattern &pattern, uint8_t *buffer, size_t length, unsigned phase) {
    if (pattern.kind == SHRED_PATTERN_BYTE) {
        memset(buffer, pattern.byte, length);
        return;
    }
    const uint8_t rotated[3] = {pattern.triple[phase % 3], pattern.triple[(phase + 1) % 3],
                                pattern.triple[(phase + 2) % 3]};
    fill_triple(rotated, buffer, length);
}

}  // namespace shred

extern "C" {

const char *shred_method_name(shred_method method) { return shred::method_name(method); }

int32_t shred_method_passes(shred_method method) { return shred::method_passes(method); }

shred_pattern shred_get_pattern(shred_method method, int32_t pass_index) {
    return shred::pattern_of(method, pass_index);
}

void shred_fill_pattern_buffer(const shred_pattern *pattern, uint8_t *buffer, size_t length) {
    if (pattern == nullptr || buffer == nullptr || length == 0) return;
    if (pattern->kind == SHRED_PATTERN_BYTE || pattern->kind == SHRED_PATTERN_TRIPLE)
        shred::fill_fixed(*pattern, buffer, length, 0);
    else
        shred::fill_random(buffer, length);
}

}  // extern "C"
