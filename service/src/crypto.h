#pragma once

#include <cstdint>
#include <string>

// Thin wrappers over libsodium; sodium_init() must have run (cryptoInit).
bool cryptoInit();
std::string randomToken(size_t bytes = 32);      // URL-safe base64, no padding
std::string tokenHash(const std::string &token); // hex BLAKE2b-256
std::string sixDigitCode();
std::string referralCode(); // 8 characters from an unambiguous upper-case alphabet
std::string uuid4();
// crypto_pwhash_str; `cheap` (a test setting) uses libsodium's minimum limits.
void setPasswordCost(bool cheap);
std::string passwordHash(const std::string &password);
bool passwordMatches(const std::string &hash, const std::string &password);
std::string base64(const std::string &data);
uint32_t randomBelow(uint32_t n);
