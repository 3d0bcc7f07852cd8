// SHA-256 (FIPS 180-4) and the salted copies of secrets built on it.
#include "platform/sys.h"

#include <cstdint>
#include <sys/random.h>

namespace
{

// Hashes data with SHA-256 and stores secrets as "salt$hash" text. sha256_hex passes the whole
// 64-byte blocks and then a padded tail to compress, which updates the eight-word state in place,
// so blocks must go in order. secret_digest and secret_matches both hash the salt's hex text
// followed by the secret; changing one alone would stop stored digests from matching.
constexpr uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
uint32_t rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }

void compress(uint32_t h[8], const unsigned char *block)
{
	uint32_t w[64];
	// Words are read big-endian whatever the host's order: bytes 01 02 03 04 give 0x01020304.
	for (int i = 0; i < 16; i++)
		w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 |
		       uint32_t{block[4 * i + 2]} << 8 | block[4 * i + 3];
	for (int i = 16; i < 64; i++) {
		uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ w[i - 15] >> 3;
		uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ w[i - 2] >> 10;
		w[i] = w[i - 16] + s0 + w[i - 7] + s1;
	}
	uint32_t v[8];
	for (int i = 0; i < 8; i++) v[i] = h[i];
	for (int i = 0; i < 64; i++) {
		uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
		uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
		uint32_t t1 = v[7] + s1 + choice + round_constants[i] + w[i];
		uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
		uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
		// The shift comes after t1, s0 and majority are taken from the old values, and before t1
		// is added, so v[4] becomes the old v[3] plus t1.
		for (int j = 7; j > 0; j--) v[j] = v[j - 1];
		v[4] += t1;
		v[0] = t1 + s0 + majority;
	}
	for (int i = 0; i < 8; i++) h[i] += v[i];
}

// Digits are lower case, two per byte; secret_matches compares this text exactly.
std::string hex(const unsigned char *bytes, size_t size)
{
	static const char digits[] = "0123456789abcdef";
	std::string text;
	for (size_t i = 0; i < size; i++) {
		text += digits[bytes[i] >> 4];
		text += digits[bytes[i] & 15];
	}
	return text;
}

} // namespace

std::string sha256_hex(std::string_view data)
{
	uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
	                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
	auto bytes = reinterpret_cast<const unsigned char *>(data.data());
	size_t full = data.size() / 64 * 64;
	for (size_t at = 0; at < full; at += 64) compress(h, bytes + at);
	// The tail, the 0x80 marker and the bit length, in one or two last blocks.
	unsigned char last[128] = {};
	size_t rest = data.size() - full;
	for (size_t i = 0; i < rest; i++) last[i] = bytes[full + i];
	last[rest] = 0x80;
	// The marker and the 8-byte length need 9 bytes: a tail of 55 just fills one block, 56 needs a
	// second.
	size_t size = rest < 56 ? 64 : 128;
	uint64_t bits = uint64_t{data.size()} * 8;
	// The length is stored big-endian at the very end: "abc" is 24 bits, so last[63] is 24.
	for (int i = 0; i < 8; i++)
		last[size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
	for (size_t at = 0; at < size; at += 64) compress(h, last + at);
	unsigned char out[32];
	for (int i = 0; i < 32; i++)
		out[i] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
	return hex(out, sizeof(out));
}

std::string secret_digest(std::string_view secret)
{
	unsigned char salt[8] = {};
	if (getrandom(salt, sizeof(salt), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(salt)))
		getrandom(salt, sizeof(salt), 0);
	std::string salt_text = hex(salt, sizeof(salt));
	// 16 salt characters, "$" and 64 hash characters: 81 in all.
	return salt_text + "$" + sha256_hex(salt_text + std::string(secret));
}

bool secret_matches(std::string_view digest, std::string_view secret)
{
	size_t dollar = digest.find('$');
	// Text without a "$", empty text included, matches no secret.
	if (dollar == std::string_view::npos) return false;
	std::string_view salt = digest.substr(0, dollar);
	return digest.substr(dollar + 1) == sha256_hex(std::string(salt) + std::string(secret));
}
