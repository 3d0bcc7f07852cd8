#pragma once
// The crypt hashes of the web login (zencrypt): MD5-crypt, "$1$<salt>$<22 characters>", the
// form the factory login hashes and the account files use. Our own, because the general crypt
// library costs about 200 KB of a static executable, far past the flash budget.
#include <string>
#include <string_view>

// The MD5-crypt hash of text under the salt of setting: a whole hash ("$1$salt$...") or the
// salt itself; up to 8 salt characters, ending at a '$'.
std::string md5_crypt(std::string_view text, std::string_view setting);
// The hash of text under a new random salt; "" when the kernel gives no random bytes.
std::string zencrypt(std::string_view text);
// Whether text hashes to hash (an MD5-crypt string) under hash's own salt.
bool crypt_matches(std::string_view text, std::string_view hash);
