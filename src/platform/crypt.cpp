// MD5 (RFC 1321) and the MD5-crypt scheme over it.
#include "platform/crypt.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <sys/random.h>

namespace
{

// Carries a hash between md5_update calls: h is the running value and length % 64 is the fill
// position in block. md5_final pads through the same state, so each message needs a fresh one.
struct md5_state {
	uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
	uint64_t length = 0; // bytes hashed so far
	unsigned char block[64];
};

// Per-round shift amounts and the sine constants.
constexpr unsigned char shifts[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

void md5_block(md5_state &s, const unsigned char *p)
{
	uint32_t m[16];
	for (int i = 0; i < 16; i++)
		m[i] = p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 |
		       static_cast<uint32_t>(p[4 * i + 3]) << 24;
	uint32_t a = s.h[0], b = s.h[1], c = s.h[2], d = s.h[3];
	for (int i = 0; i < 64; i++) {
		int round = i / 16;
		uint32_t f;
		int g;
		if (round == 0) {
			f = (b & c) | (~b & d);
			g = i;
		} else if (round == 1) {
			f = (d & b) | (~d & c);
			g = (5 * i + 1) % 16;
		} else if (round == 2) {
			f = b ^ c ^ d;
			g = (3 * i + 5) % 16;
		} else {
			f = c ^ (b | ~d);
			g = (7 * i) % 16;
		}
		// Must be taken before the rotation below overwrites a. Shifts lie between 4 and 23, so
		// neither half of the rotate on b shifts by 0 or 32.
		uint32_t sum = a + f + sines[i] + m[g];
		unsigned shift = shifts[round][i % 4];
		a = d;
		d = c;
		c = b;
		b += sum << shift | sum >> (32 - shift);
	}
	s.h[0] += a;
	s.h[1] += b;
	s.h[2] += c;
	s.h[3] += d;
}

void md5_update(md5_state &s, std::string_view data)
{
	for (char byte : data) {
		// The byte goes to the old position, then length advances; a multiple of 64 means the
		// block has just filled. Data may thus arrive in pieces of any size.
		s.block[s.length++ % 64] = static_cast<unsigned char>(byte);
		if (s.length % 64 == 0) md5_block(s, s.block);
	}
}

using digest = std::array<unsigned char, 16>;

digest md5_final(md5_state &s)
{
	// Saved before padding, because md5_update counts the padding bytes too. For a 3-byte message,
	// 0x80 makes 4, 52 zeros reach 56 and the 8 length bytes complete one block; a 56-byte message
	// spills into a second.
	uint64_t bits = s.length * 8;
	md5_update(s, std::string_view("\x80", 1));
	while (s.length % 64 != 56) md5_update(s, std::string_view("\0", 1));
	unsigned char tail[8];
	for (int i = 0; i < 8; i++) tail[i] = static_cast<unsigned char>(bits >> (8 * i));
	md5_update(s, std::string_view(reinterpret_cast<char *>(tail), 8));
	digest out;
	for (int i = 0; i < 16; i++)
		out[i] = static_cast<unsigned char>(s.h[i / 4] >> (8 * (i % 4)));
	return out;
}

std::string_view bytes(const digest &d, size_t size = 16)
{
	return {reinterpret_cast<const char *>(d.data()), size};
}

constexpr std::string_view magic = "$1$";
constexpr std::string_view itoa64 =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Takes a bare salt or a whole hash: "$1$abcdefghij$x" gives "abcdefgh". Without a '$' find
// returns npos and the minimum becomes 8. The result is a view into setting, which must outlive
// it.
std::string_view salt_of(std::string_view setting)
{
	if (setting.starts_with(magic)) setting.remove_prefix(magic.size());
	return setting.substr(0, std::min(setting.find('$'), size_t{8}));
}

} // namespace

std::array<unsigned char, 16> md5_digest(std::string_view data)
{
	md5_state s;
	md5_update(s, data);
	return md5_final(s);
}

std::string md5_crypt(std::string_view text, std::string_view setting)
{
	std::string_view salt = salt_of(setting);
	md5_state alternate;
	md5_update(alternate, text);
	md5_update(alternate, salt);
	md5_update(alternate, text);
	digest alt = md5_final(alternate);

	md5_state s;
	md5_update(s, text);
	md5_update(s, magic);
	md5_update(s, salt);
	// Feeds as many bytes of alt as the text is long, repeating it: a 20-byte text takes 16, then
	// 4.
	for (size_t left = text.size(); left > 0; left -= std::min(left, size_t{16}))
		md5_update(s, bytes(alt, std::min(left, size_t{16})));
	// Walks the bits of the length from the lowest: length 5 (binary 101) adds a zero byte, the
	// first character, a zero byte.
	for (size_t bits = text.size(); bits; bits >>= 1)
		md5_update(s, bits & 1 ? std::string_view("\0", 1) : text.substr(0, 1));
	digest result = md5_final(s);

	// A thousand rounds, to make guessing slow.
	for (int i = 0; i < 1000; i++) {
		md5_state round;
		// The order alternates: round 0 hashes result, text; round 1 hashes text, salt, text,
		// result. Any change here makes stored hashes stop matching.
		md5_update(round, i & 1 ? text : bytes(result));
		if (i % 3) md5_update(round, salt);
		if (i % 7) md5_update(round, text);
		md5_update(round, i & 1 ? bytes(result) : text);
		result = md5_final(round);
	}

	std::string out = std::string(magic) + std::string(salt) + "$";
	// Writes the lowest six bits first. Five groups of three bytes give 4 characters each and the
	// last byte gives 2, hence 22.
	auto put = [&](unsigned value, int count) {
		for (; count > 0; count--, value >>= 6) out += itoa64[value & 0x3f];
	};
	constexpr int groups[5][3] = {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
	for (const auto &g : groups)
		put(static_cast<unsigned>(result[g[0]]) << 16 | result[g[1]] << 8 | result[g[2]],
		    4);
	put(result[11], 2);
	return out;
}

std::string zencrypt(std::string_view text)
{
	// getrandom waits for the pool to be ready: a salt from an unseeded pool repeats.
	unsigned char random[8];
	if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return "";
	std::string salt;
	for (unsigned char byte : random) salt += itoa64[byte % 64]; // 64 divides 256: no bias
	return md5_crypt(text, salt);
}

// The hash itself serves as setting, so its salt is reused and the whole rebuilt string is
// compared. The empty string zencrypt returns on failure matches nothing, as it lacks the prefix.
bool crypt_matches(std::string_view text, std::string_view hash)
{
	return hash.starts_with(magic) && md5_crypt(text, hash) == hash;
}
