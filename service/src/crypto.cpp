/*
 * Generates random tokens, codes and identifiers, and hashes tokens and passwords, all through
 * libsodium, so cryptoInit must succeed before any other function here runs. The cost of password
 * hashing is chosen on each call from a process-wide flag that setPasswordCost switches, so it can
 * be changed without touching callers.
 */
#include "crypto.h"

#include <atomic>
#include <sodium.h>
#include <stdexcept>
#include <vector>

bool cryptoInit()
{
    return sodium_init() >= 0;
}

std::string randomToken(size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    // ENCODED_LEN counts the terminating NUL, so the buffer is one longer than the text; for 32
    // bytes it is 44, and the resize below trims it to the 43 real characters.
    std::string out(sodium_base64_ENCODED_LEN(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                    '\0');
    sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

std::string tokenHash(const std::string &token)
{
    unsigned char h[32];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char *>(token.data()),
                       token.size(), nullptr, 0);
    // The 32 digest bytes become 64 hex characters, plus the NUL that sodium_bin2hex writes.
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, h, sizeof h);
    return hex;
}

uint32_t randomBelow(uint32_t n)
{
    return randombytes_uniform(n);
}

std::string sixDigitCode()
{
    std::string code;
    for (int i = 0; i < 6; ++i)
        code += char('0' + randombytes_uniform(10));
    return code;
}

std::string referralCode()
{
    // The 32 letters and digits leave out I, O, 0 and 1; the size minus the NUL gives
    // randombytes_uniform its bound of 32, and it draws without modulo bias.
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string code;
    for (int i = 0; i < 8; ++i)
        code += alphabet[randombytes_uniform(sizeof alphabet - 1)];
    return code;
}

std::string uuid4()
{
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10, as version-4 UUIDs
    // require; the rest stays random.
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    char hex[33];
    sodium_bin2hex(hex, sizeof hex, b, sizeof b);
    std::string h(hex);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

namespace
{
std::atomic<bool> cheapHashes{false};
}

void setPasswordCost(bool cheap)
{
    cheapHashes = cheap;
}

std::string passwordHash(const std::string &password)
{
    char out[crypto_pwhash_STRBYTES];
    // Read once, so the ops limit and the memory limit always come from the same setting even if
    // setPasswordCost runs on another thread meanwhile.
    const bool cheap = cheapHashes;
    if (crypto_pwhash_str(out, password.data(), password.size(),
                          cheap ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          cheap ? crypto_pwhash_MEMLIMIT_MIN
                                : crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("crypto_pwhash_str: out of memory");
    return out;
}

bool passwordMatches(const std::string &hash, const std::string &password)
{
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string base64(const std::string &data)
{
    std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(data.data()),
                      data.size(), sodium_base64_VARIANT_ORIGINAL);
    // Drops the NUL counted by ENCODED_LEN; three input bytes give four characters, with padding
    // to a multiple of four.
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}
