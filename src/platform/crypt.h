#pragma once
// The crypt hashes of the web login (zencrypt): MD5-crypt, "$1$<salt>$<22 characters>", the
// form the factory login hashes and the account files use. Our own, because the general crypt
// library costs about 200 KB of a static executable, far past the flash budget.
#include <array>
#include <string>
#include <string_view>

// The MD5-crypt hash of text under the salt of setting: a whole hash ("$1$salt$...") or the
// salt itself; up to 8 salt characters, ending at a '$'.
std::string md5_crypt(std::string_view text, std::string_view setting);
// The hash of text under a new random salt; "" when the kernel gives no random bytes.
std::string zencrypt(std::string_view text);
// Whether text hashes to hash (an MD5-crypt string) under hash's own salt.
bool crypt_matches(std::string_view text, std::string_view hash);

// The MD5 digest of data (the hotspot's remote key is formed from it).
std::array<unsigned char, 16> md5_digest(std::string_view data);
