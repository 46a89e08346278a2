// SPDX-License-Identifier: MIT
// A keyed stream of random bytes for one file's random passes.
//
// An overwrite needs bytes that nobody can predict or tell apart from the
// file's old contents, not bytes that hold a secret: the keystream of a
// cipher with a fresh random key is as good for that as the kernel's own
// generator (which is itself a ChaCha20 stream), at ten to twenty times
// the speed on one thread.
#include "stream.h"

#include <limits.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/auxv.h>

#include "random.h"

namespace shred {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 16;
// New key after this many bytes: far below 2^32 blocks of ChaCha20's
// counter, and the 128-bit counter of CTR never comes near a wrap.
constexpr uint64_t kRekeyAfter = uint64_t{1} << 36;
// EVP takes an int length.
constexpr size_t kMaxUpdate = size_t{1} << 30;

bool has_aes_instructions() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("aes");
#elif defined(__aarch64__)
    constexpr unsigned long kHwcapAes = 1ul << 3;
    return (getauxval(AT_HWCAP) & kHwcapAes) != 0;
#else
    return false;
#endif
}

// Measured on one thread of a 2020s x86 server: AES-256-CTR with AES-NI
// 7.7 GB/s, ChaCha20 6.4 GB/s; without AES instructions ChaCha20 wins by
// far.
const EVP_CIPHER *stream_cipher() {
    static const bool aes = has_aes_instructions();
    return aes ? EVP_aes_256_ctr() : EVP_chacha20();
}

}  // namespace

keyed_stream::~keyed_stream() {
    if (context_ != nullptr) EVP_CIPHER_CTX_free(context_);
}

bool keyed_stream::key() {
    uint8_t material[kKeySize + kNonceSize];
    fill_random(material, sizeof material);
    const bool keyed =
        EVP_EncryptInit_ex(context_, stream_cipher(), nullptr, material, material + kKeySize) == 1;
    // The key lives on only inside the cipher's context.
    OPENSSL_cleanse(material, sizeof material);
    used_ = 0;
    return keyed;
}

bool keyed_stream::start() {
    context_ = EVP_CIPHER_CTX_new();
    if (context_ == nullptr) return false;
    if (key()) return true;
    EVP_CIPHER_CTX_free(context_);
    context_ = nullptr;
    return false;
}

void keyed_stream::fill(uint8_t *buffer, size_t length) {
    if (context_ == nullptr) {
        fill_random(buffer, length);
        return;
    }
    if (used_ + length > kRekeyAfter && !key()) {
        EVP_CIPHER_CTX_free(context_);
        context_ = nullptr;
        fill_random(buffer, length);
        return;
    }
    // The keystream is what the cipher makes of zeros.
    memset(buffer, 0, length);
    for (size_t done = 0; done < length;) {
        const size_t part = length - done < kMaxUpdate ? length - done : kMaxUpdate;
        int made = 0;
        if (EVP_EncryptUpdate(context_, buffer + done, &made, buffer + done,
                              static_cast<int>(part)) != 1 ||
            static_cast<size_t>(made) != part) {
            fill_random(buffer + done, length - done);
            break;
        }
        done += part;
    }
    used_ += length;
}

}  // namespace shred
