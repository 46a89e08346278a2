// SPDX-License-Identifier: MIT
// A keyed stream of random bytes for one file's random passes.
#ifndef SHRED_STREAM_H
#define SHRED_STREAM_H

#include <stddef.h>
#include <stdint.h>

struct evp_cipher_ctx_st;

namespace shred {

// The keystream of AES-256-CTR (where the processor has AES instructions)
// or ChaCha20, keyed once from 32 bytes of the kernel's random source and
// a 16-byte nonce of the same, so that no two files, and no two stretches
// of one file, ever share bytes. It is re-keyed long before its counter
// could come round. A stream that libcrypto refuses to start hands out the
// kernel's bytes instead, as does a chunk it fails to make.
class keyed_stream {
public:
    keyed_stream() = default;
    ~keyed_stream();
    keyed_stream(const keyed_stream &) = delete;
    keyed_stream &operator=(const keyed_stream &) = delete;

    // Keys the stream; false when libcrypto refused (fill() then takes
    // every byte from the kernel).
    bool start();
    void fill(uint8_t *buffer, size_t length);

private:
    bool key();

    evp_cipher_ctx_st *context_ = nullptr;
    uint64_t used_ = 0;  // bytes since the last key
};

}  // namespace shred

#endif  // SHRED_STREAM_H
