#include "platform/store.h"

#include "build_settings.h"
#include "platform/base.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <lmdb.h>
#include <optional>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The working copy is one LMDB environment (data.mdb and lock.mdb in the store directory) with
// two named databases: "values" holds the settings, "states" the digests recorded by
// nvram_states. The unnamed database holds the key of those digests. The environment is
// initialised (databases created, image loaded) in one write transaction, so a process killed
// half-way leaves nothing, and LMDB's writer lock makes a second first process wait and then
// find the work done.

using Pairs = std::vector<std::pair<std::string, std::string>>;

static const size_t map_size = 16 << 20; // address space only; the file grows as it fills
// A map sized for a large image stops growing here (address space, on a 32-bit CPU too).
static const size_t max_map_size = size_t{256} << 20;
// The largest image the loader takes: a router's whole configuration is a few hundred KiB.
static const size_t max_image_size = 16 << 20;
static const size_t max_key = 511; // LMDB's key limit
static const char state_key_name[] = "state_key";
static const char image_magic[8] = {'N', 'V', 'S', 'T', 'O', 'R', 'E', '1'};
// The image checksum guards against damage, not forgery: a fixed key will do.
static const unsigned char image_checksum_key[16] = {};
// A body's answer for "nothing to write": the transaction is dropped, and that is a success.
// Neither an errno value (positive) nor an LMDB code (below -30000).
static const int txn_unchanged = -1;

static MDB_env *env;
static MDB_txn *reader; // reset between reads
static MDB_dbi values_dbi, states_dbi, main_dbi;
static bool env_writable, readers_checked;
static bool open_failure_logged;

// ---- digests -----------------------------------------------------------------------------

static uint64_t load64(const unsigned char *p)
{
	uint64_t v = 0;
	for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
	return v;
}

static uint64_t rotl(uint64_t x, int b) { return x << b | x >> (64 - b); }

static void sip_round(uint64_t v[4])
{
	v[0] += v[1], v[1] = rotl(v[1], 13), v[1] ^= v[0], v[0] = rotl(v[0], 32);
	v[2] += v[3], v[3] = rotl(v[3], 16), v[3] ^= v[2];
	v[0] += v[3], v[3] = rotl(v[3], 21), v[3] ^= v[0];
	v[2] += v[1], v[1] = rotl(v[1], 17), v[1] ^= v[2], v[2] = rotl(v[2], 32);
}

// SipHash-2-4.
static uint64_t siphash(const unsigned char key[16], std::string_view data)
{
	uint64_t k0 = load64(key), k1 = load64(key + 8);
	uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
	                 k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
	auto p = reinterpret_cast<const unsigned char *>(data.data());
	size_t n = data.size(), full = n & ~size_t{7};
	auto absorb = [&v](uint64_t m) {
		v[3] ^= m;
		sip_round(v), sip_round(v);
		v[0] ^= m;
	};
	for (size_t i = 0; i < full; i += 8) absorb(load64(p + i));
	uint64_t last = uint64_t{n & 0xff} << 56;
	for (size_t i = full; i < n; i++) last |= uint64_t{p[i]} << (8 * (i - full));
	absorb(last);
	v[2] ^= 0xff;
	for (int i = 0; i < 4; i++) sip_round(v);
	return v[0] ^ v[1] ^ v[2] ^ v[3];
}

static void put_le(std::string &out, uint64_t v, int bytes)
{
	for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>(v >> (8 * i)));
}

static uint64_t get_le(std::string_view in, size_t at, int bytes)
{
	uint64_t v = 0;
	for (int i = bytes - 1; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(in[at + i]);
	return v;
}

// ---- keys and values ---------------------------------------------------------------------

bool nvram_valid_key(std::string_view key)
{
	if (key.empty() || key.size() > max_key) return false;
	for (unsigned char c : key)
		if (c == '=' || c <= ' ' || c == 0x7f) return false;
	return true;
}

static bool valid_value(std::string_view value) { return value.find('\0') == value.npos; }

// What the store holds, the loader takes and a commit writes: one rule for all three.
static bool pair_allowed(std::string_view key, std::string_view value)
{
	return nvram_valid_key(key) && valid_value(value);
}

static MDB_val as_val(std::string_view text)
{
	return {text.size(), const_cast<char *>(text.data())};
}

static std::string_view as_view(const MDB_val &val)
{
	return {static_cast<const char *>(val.mv_data), val.mv_size};
}

// The integer rule of platform/base.h, as the store's readers take it (leading_int).
static int to_int(std::string_view text)
{
	return static_cast<int>(leading_int(text, INT_MIN, INT_MAX));
}

// ---- the image ---------------------------------------------------------------------------
// "NVSTORE1", the pair count, then per pair the key and value lengths and bytes, then the
// checksum of all that: integers little-endian, 32 bits (the checksum 64), whatever the CPU.

static std::string image_encode(const Pairs &pairs)
{
	std::string out(image_magic, sizeof(image_magic));
	put_le(out, pairs.size(), 4);
	for (const auto &[key, value] : pairs) {
		put_le(out, key.size(), 4);
		put_le(out, value.size(), 4);
		out += key;
		out += value;
	}
	put_le(out, siphash(image_checksum_key, out), 8);
	return out;
}

// The pairs of a whole image; otherwise nullopt and *why says what is wrong. A pair the store
// does not allow (from an older key rule) is left out and counted in *left_out: one such pair
// never costs the rest of the configuration.
static std::optional<Pairs> image_decode(std::string_view image, const char **why, size_t *left_out)
{
	const size_t head = sizeof(image_magic) + 4;
	*left_out = 0;
	if (image.size() < head + 8 || image.substr(0, sizeof(image_magic)) !=
	                                   std::string_view(image_magic, sizeof(image_magic))) {
		*why = "not an image";
		return std::nullopt;
	}
	size_t body = image.size() - 8;
	if (get_le(image, body, 8) != siphash(image_checksum_key, image.substr(0, body))) {
		*why = "checksum mismatch";
		return std::nullopt;
	}
	Pairs pairs;
	size_t count = get_le(image, sizeof(image_magic), 4), at = head, seen = 0;
	for (; seen < count; seen++) {
		if (body - at < 8) break;
		size_t key_size = get_le(image, at, 4), value_size = get_le(image, at + 4, 4);
		at += 8;
		if (key_size > body - at || value_size > body - at - key_size) break;
		std::string_view key = image.substr(at, key_size);
		std::string_view value = image.substr(at + key_size, value_size);
		if (pair_allowed(key, value))
			pairs.emplace_back(key, value);
		else
			++*left_out;
		at += key_size + value_size;
	}
	if (seen != count || at != body) {
		*why = "length mismatch";
		return std::nullopt;
	}
	return pairs;
}

// ---- the environment ---------------------------------------------------------------------

std::string nvram_dir()
{
	const char *dir = getenv("NVRAM_DIR");
	return dir && *dir ? dir : NVRAM_DIR_DEFAULT;
}

std::string nvram_image_path()
{
	const char *path = getenv("NVRAM_IMAGE");
	return path && *path ? path : NVRAM_IMAGE_DEFAULT;
}

static std::string parent_dir(const std::string &path)
{
	size_t slash = path.find_last_of('/');
	if (slash == std::string::npos) return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the missing directories of path, each 0700. The store's own directory (in a
// world-writable /tmp) must be ours and no link: one that another user owns is refused, and
// one of ours that others may enter is closed to them (logged); refusing that one would boot
// the router without its configuration. The image's directory may be a link (to flash).
static bool make_dirs(const std::string &path, bool ours)
{
	struct stat st;
	auto stat_dir = [&] { return ours ? lstat(path.c_str(), &st) : stat(path.c_str(), &st); };
	if (stat_dir() < 0) {
		size_t slash = path.find_last_of('/');
		if (slash != std::string::npos && slash > 0)
			make_dirs(path.substr(0, slash), false);
		if (mkdir(path.c_str(), 0700) < 0 && errno != EEXIST) return false;
		if (stat_dir() < 0) return false;
	}
	if (!S_ISDIR(st.st_mode)) {
		errno = ENOTDIR;
		return false;
	}
	if (!ours) return true;
	if (st.st_uid != geteuid()) {
		errno = EPERM;
		return false;
	}
	if (st.st_mode & 077) {
		if (chmod(path.c_str(), 0700) < 0) return false;
		vx_loginfo("nvram", "%s was open to others (mode %04o): set to 0700", path.c_str(),
		           static_cast<unsigned>(st.st_mode & 07777));
	}
	return true;
}

static bool random_bytes(unsigned char *buf, size_t size)
{
	if (getrandom(buf, size, GRND_NONBLOCK) == static_cast<ssize_t>(size)) return true;
	// Early in boot the pool may not be ready; the digests need unpredictable, not perfect.
	int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	if (fd < 0) return false;
	bool ok = read(fd, buf, size) == static_cast<ssize_t>(size);
	close(fd);
	return ok;
}

// ---- the image's generations -------------------------------------------------------------
// Beside the newest image the directory (flash, on a router) holds at most two more files: the
// image before it (".old"), loaded when the newest is damaged or missing, and the last damaged
// image (".damaged"), kept aside for whoever wants to look at it instead of being overwritten.
// Loads and commits take turns on an flock of the directory.

static std::string previous_image(const std::string &path) { return path + ".old"; }
static std::string damaged_image(const std::string &path) { return path + ".damaged"; }

static bool image_lock_held; // by this process: a commit that finds no working copy loads

// The directory's descriptor, locked (close it to unlock); -1 when it cannot be opened.
static int lock_image_dir(const std::string &dir)
{
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) return -1;
	while (flock(fd, LOCK_EX) < 0)
		if (errno != EINTR) {
			close(fd);
			return -1;
		}
	image_lock_held = true;
	return fd;
}

static void unlock_image_dir(int fd)
{
	if (fd < 0) return;
	close(fd);
	image_lock_held = false;
}

enum class image_state { whole, missing, damaged };

// One image file: whole (*pairs gets its pairs), missing, or damaged (*why says how).
static image_state load_image_file(const std::string &path, Pairs *pairs, std::string *why)
{
	std::optional<std::string> image = read_file(path.c_str(), max_image_size);
	if (!image) {
		if (errno == ENOENT) return image_state::missing;
		*why = errno == EFBIG ? "larger than the store takes" : strerror(errno);
		return image_state::damaged;
	}
	const char *reason = "";
	size_t left_out = 0;
	std::optional<Pairs> decoded = image_decode(*image, &reason, &left_out);
	if (!decoded) {
		*why = reason;
		return image_state::damaged;
	}
	if (left_out)
		vx_logerror("nvram", "%s: left out %zu pairs that the store does not allow",
		            path.c_str(), left_out);
	*pairs = std::move(*decoded);
	return image_state::whole;
}

static void keep_damaged(const std::string &path, const std::string &why)
{
	std::string aside = damaged_image(path);
	if (rename(path.c_str(), aside.c_str()) == 0)
		vx_logerror("nvram", "the configuration image %s is damaged (%s): kept as %s",
		            path.c_str(), why.c_str(), aside.c_str());
	else
		vx_logerror("nvram", "the configuration image %s is damaged (%s)", path.c_str(),
		            why.c_str());
}

// The pairs the store starts from: those of the newest whole generation; none (the factory
// defaults follow) when no generation is whole.
static Pairs read_image()
{
	std::string path = nvram_image_path(), previous = previous_image(path);
	int lock = image_lock_held ? -1 : lock_image_dir(parent_dir(path));
	Pairs pairs;
	std::string why, previous_why;
	image_state newest = load_image_file(path, &pairs, &why);
	if (newest == image_state::damaged) keep_damaged(path, why);
	if (newest != image_state::whole) {
		image_state older = load_image_file(previous, &pairs, &previous_why);
		if (older == image_state::whole)
			vx_logerror("nvram",
			            "the configuration image %s is %s: loaded the previous one, %s",
			            path.c_str(),
			            newest == image_state::missing ? "missing" : "damaged",
			            previous.c_str());
		else if (newest == image_state::damaged || older == image_state::damaged)
			vx_logerror("nvram",
			            "no whole configuration image in %s: starting from the factory "
			            "defaults",
			            parent_dir(path).c_str());
	}
	unlock_image_dir(lock);
	return pairs;
}

// ---- the working copy --------------------------------------------------------------------

// The first process creates the databases and loads the image, in one transaction. The image
// is read once: *image keeps it for a retry with a larger map.
static int initialise(MDB_txn *txn, std::optional<Pairs> &image)
{
	int rc = mdb_dbi_open(txn, nullptr, 0, &main_dbi);
	if (rc) return rc;
	rc = mdb_dbi_open(txn, "values", 0, &values_dbi);
	if (rc != MDB_NOTFOUND) return rc ? rc : mdb_dbi_open(txn, "states", 0, &states_dbi);
	if ((rc = mdb_dbi_open(txn, "values", MDB_CREATE, &values_dbi)) ||
	    (rc = mdb_dbi_open(txn, "states", MDB_CREATE, &states_dbi)))
		return rc;
	unsigned char key[16];
	if (!random_bytes(key, sizeof(key))) return EIO;
	MDB_val name = as_val(state_key_name), data = {sizeof(key), key};
	if ((rc = mdb_put(txn, main_dbi, &name, &data, 0))) return rc;
	if (!image) image = read_image();
	for (const auto &[k, v] : *image) {
		MDB_val kv = as_val(k), vv = as_val(v);
		if ((rc = mdb_put(txn, values_dbi, &kv, &vv, 0))) return rc;
	}
	return 0;
}

// The environment left by fork belongs to the parent; the child opens its own if it needs one.
static void forget_store_in_child()
{
	env = nullptr;
	reader = nullptr;
}

// Slots of processes that died inside a transaction pin old pages (the file then grows with
// every write), and slots of processes that exited fill the reader table; LMDB clears them
// only when asked.
static void clear_dead_readers()
{
	int dead = 0;
	mdb_reader_check(env, &dead);
	readers_checked = true;
}

static bool measure_working_copy();

static int begin_txn(unsigned flags, MDB_txn **txn)
{
	if (!(flags & MDB_RDONLY) && !readers_checked) clear_dead_readers();
	int rc = mdb_txn_begin(env, nullptr, flags, txn);
	if (rc == MDB_READERS_FULL) {
		clear_dead_readers();
		rc = mdb_txn_begin(env, nullptr, flags, txn);
	}
	if (rc == MDB_MAP_RESIZED) { // another process grew the map
		mdb_env_set_mapsize(env, 0);
		measure_working_copy();
		rc = mdb_txn_begin(env, nullptr, flags, txn);
	}
	return rc;
}

// The working copy's file size, as this process last measured it. A damaged copy holds sizes
// larger than its file (copied, they fault or exhaust memory), and a copy cut short faults
// (SIGBUS) at the first read past its end: both are checked before anything is read.
static size_t working_copy_size;
static ino_t working_copy_inode;

static bool measure_working_copy()
{
	MDB_envinfo info;
	MDB_stat stat;
	struct stat file;
	int fd;
	if (mdb_env_info(env, &info) || mdb_env_stat(env, &stat) || mdb_env_get_fd(env, &fd) ||
	    fstat(fd, &file) < 0)
		return false;
	working_copy_inode = file.st_ino;
	working_copy_size = static_cast<size_t>(file.st_size);
	return (info.me_last_pgno + 1) * stat.ms_psize <= working_copy_size;
}

static bool is_damage(int rc)
{
	return rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND || rc == MDB_INVALID ||
	       rc == MDB_VERSION_MISMATCH;
}

static bool damage_seen; // by the read under way

// Whether the size of a key or value read from the working copy fits in it (else
// damage_seen). The file may have grown since this process measured it.
static bool inside_working_copy(const MDB_val &val)
{
	if (val.mv_size <= working_copy_size ||
	    (measure_working_copy() && val.mv_size <= working_copy_size))
		return true;
	damage_seen = true;
	return false;
}

// Opens the databases; MDB_NOTFOUND from a read-only environment means they do not exist yet.
static int open_env(const std::string &dir, bool write)
{
	int rc = mdb_env_create(&env);
	if (rc) return rc;
	if (!(rc = mdb_env_set_maxdbs(env, 2)) && !(rc = mdb_env_set_mapsize(env, map_size)))
		rc = mdb_env_open(env, dir.c_str(), MDB_NOSYNC | (write ? 0 : MDB_RDONLY), 0600);
	if (rc) return rc;
	// LMDB sets close-on-exec on its lock file but leaves the data file to us: no program
	// the runner starts may inherit the store.
	int fd;
	if (mdb_env_get_fd(env, &fd) == 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
	if (!measure_working_copy()) return MDB_CORRUPTED;
	MDB_txn *txn;
	if ((rc = begin_txn(MDB_RDONLY, &txn))) return rc;
	if (!(rc = mdb_dbi_open(txn, nullptr, 0, &main_dbi)) &&
	    !(rc = mdb_dbi_open(txn, "values", 0, &values_dbi)))
		rc = mdb_dbi_open(txn, "states", 0, &states_dbi);
	if (rc && write) {
		// The first process: a write transaction (which rechecks) creates them.
		mdb_txn_abort(txn);
		if (rc != MDB_NOTFOUND) return rc;
		std::optional<Pairs> image;
		for (size_t size = map_size;;) {
			if ((rc = begin_txn(0, &txn))) return rc;
			rc = initialise(txn, image);
			if (rc != MDB_MAP_FULL || size >= max_map_size) break;
			// An image larger than the map: the map grows to hold it. The working copy
			// records the size, and later processes take it up when they first write.
			mdb_txn_abort(txn);
			size *= 2;
			if ((rc = mdb_env_set_mapsize(env, size))) return rc;
		}
		if (rc == MDB_MAP_FULL)
			vx_logerror("nvram", "the configuration image is too large for the store");
	}
	if (rc) {
		mdb_txn_abort(txn);
		return rc;
	}
	env_writable = write;
	rc = mdb_txn_commit(txn);
	return rc ? rc : measure_working_copy() ? 0 : MDB_CORRUPTED;
}

// A damaged working copy is never used: it is removed (unless another process has already
// replaced it), and the next open builds a new one from the image.
static void discard_working_copy(const std::string &dir, const char *why)
{
	ino_t inode = working_copy_inode;
	nvram_close();
	std::string data = dir + "/data.mdb";
	struct stat st;
	if (lstat(data.c_str(), &st) == 0 && (inode == 0 || st.st_ino == inode)) {
		unlink(data.c_str());
		unlink((dir + "/lock.mdb").c_str());
	}
	vx_logerror("nvram", "the working copy in %s is damaged (%s): rebuilt from the image",
	            dir.c_str(), why);
}

// A process opens the environment read-only until it first writes: most invocations only
// read, and a read-only environment opens and maps in about half the time. The environment
// is never closed at exit, which would cost as much again: the kernel drops the locks, and
// the first write of a later process clears the reader slot left behind.
static bool open_store(bool write)
{
	if (env && (env_writable || !write)) return true;
	nvram_close();
	std::string dir = nvram_dir();
	int rc = make_dirs(dir, true) ? open_env(dir, write) : errno;
	if (!write && (rc == ENOENT || rc == MDB_NOTFOUND)) {
		nvram_close();
		rc = open_env(dir, true);
	}
	if (is_damage(rc)) {
		discard_working_copy(dir, mdb_strerror(rc));
		rc = open_env(dir, true);
	}
	if (rc == 0) {
		static bool hooked;
		if (!hooked) pthread_atfork(nullptr, nullptr, forget_store_in_child);
		hooked = true;
		open_failure_logged = false;
		return true;
	}
	nvram_close();
	if (!open_failure_logged)
		vx_loginfo("nvram", "cannot open the store in %s: %s", dir.c_str(),
		           mdb_strerror(rc));
	open_failure_logged = true;
	return false;
}

void nvram_close()
{
	if (reader) mdb_txn_abort(reader);
	reader = nullptr;
	if (env) mdb_env_close(env);
	env = nullptr;
	env_writable = readers_checked = false;
	working_copy_size = 0;
	working_copy_inode = 0;
}

static MDB_txn *begin(unsigned flags)
{
	if (!open_store(!(flags & MDB_RDONLY))) return nullptr;
	MDB_txn *txn = nullptr;
	int rc = begin_txn(flags, &txn);
	if (rc) {
		vx_loginfo("nvram", "cannot begin a transaction: %s", mdb_strerror(rc));
		return nullptr;
	}
	return txn;
}

// Runs body(txn) in a read transaction; false when the store cannot be read. The transaction
// is kept between reads, reset, and renewed for the next, which spares each read an
// allocation and the search for a reader slot. A body that met damage (damage_seen) is run
// once more on the working copy rebuilt from the image, so it must set its results afresh.
template <typename Body>
static bool read_txn(Body &&body)
{
	for (int attempt = 0;; attempt++) {
		if (reader && mdb_txn_renew(reader) != 0) {
			mdb_txn_abort(reader);
			reader = nullptr;
		}
		if (!reader && !(reader = begin(MDB_RDONLY))) return false;
		damage_seen = false;
		body(reader);
		mdb_txn_reset(reader);
		if (!damage_seen) return true;
		discard_working_copy(nvram_dir(), "a size or place outside its file");
		if (attempt > 0) return false;
	}
}

// Runs body(txn) in a write transaction and commits what it did: body returns 0 (commit),
// txn_unchanged (nothing to write) or an LMDB error. 0 on success, -1 on failure (logged).
template <typename Body>
static int write_txn(const char *what, std::string_view key, Body &&body)
{
	for (int attempt = 0;; attempt++) {
		MDB_txn *txn = begin(0);
		if (!txn) return -1;
		int rc = body(txn);
		if (rc == 0) {
			rc = mdb_txn_commit(txn);
		} else {
			mdb_txn_abort(txn);
			if (rc == txn_unchanged) return 0;
		}
		if (rc == 0) return 0;
		if (rc == MDB_MAP_FULL && attempt == 0) {
			clear_dead_readers(); // their pinned pages may be all that fills the map
			// The map may have grown for a large image in the process that loaded it.
			if (reader) mdb_txn_abort(reader);
			reader = nullptr;
			if (mdb_env_set_mapsize(env, 0) == 0) measure_working_copy();
			continue;
		}
		vx_loginfo("nvram", "cannot %s %.*s: %s", what, static_cast<int>(key.size()),
		           key.data(), mdb_strerror(rc));
		return -1;
	}
}

// Visits every pair; a pair or cursor step that shows damage ends the walk (damage_seen).
template <typename Each>
static int for_each_pair(MDB_txn *txn, Each &&each)
{
	MDB_cursor *cursor;
	int rc = mdb_cursor_open(txn, values_dbi, &cursor);
	if (rc) return rc;
	MDB_val k, v;
	for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
	     rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
		if (!inside_working_copy(k) || !inside_working_copy(v)) break;
		each(as_view(k), as_view(v));
	}
	mdb_cursor_close(cursor);
	if (is_damage(rc)) damage_seen = true;
	return rc == MDB_NOTFOUND || damage_seen ? 0 : rc;
}

// ---- reading -----------------------------------------------------------------------------

int nvram_lookup(std::string_view key, std::string *value)
{
	if (!nvram_valid_key(key)) return 0;
	int found = 0;
	bool read = read_txn([&](MDB_txn *txn) {
		MDB_val k = as_val(key), v;
		int rc = mdb_get(txn, values_dbi, &k, &v);
		found = rc == 0 && inside_working_copy(v);
		if (found) value->assign(as_view(v));
		if (is_damage(rc)) damage_seen = true;
	});
	return read ? found : -1;
}

static std::optional<std::string> get_value(std::string_view key)
{
	std::string value;
	if (nvram_lookup(key, &value) != 1) return std::nullopt;
	return value;
}

std::string nvram_safe_get(std::string_view key) { return get_value(key).value_or(""); }

int nvram_geti(std::string_view key) { return to_int(nvram_safe_get(key)); }

bool nvram_match(std::string_view key, std::string_view value)
{
	return nvram_safe_get(key) == value;
}

bool nvram_invmatch(std::string_view key, std::string_view value)
{
	return !nvram_match(key, value);
}

bool nvram_matchi(std::string_view key, int value) { return nvram_geti(key) == value; }

bool nvram_invmatchi(std::string_view key, int value) { return !nvram_matchi(key, value); }

bool nvram_exists(std::string_view key) { return get_value(key).has_value(); }

bool nvram_empty(std::string_view key) { return nvram_safe_get(key).empty(); }

std::string nvram_default_get(std::string_view key, std::string_view def)
{
	if (std::optional<std::string> value = get_value(key)) return *value;
	std::string result(def);
	if (!nvram_valid_key(key) || !valid_value(def)) return result;
	// Recheck inside the write: another process may have stored it meanwhile.
	write_txn("store the default of", key, [&](MDB_txn *txn) {
		MDB_val k = as_val(key), v;
		int rc = mdb_get(txn, values_dbi, &k, &v);
		if (rc == 0) {
			result = as_view(v);
			return txn_unchanged;
		}
		if (rc != MDB_NOTFOUND) return rc;
		v = as_val(def);
		return mdb_put(txn, values_dbi, &k, &v, 0);
	});
	return result;
}

int nvram_default_geti(std::string_view key, int def)
{
	return to_int(nvram_default_get(key, std::to_string(def)));
}

bool nvram_default_match(std::string_view key, std::string_view value, std::string_view def)
{
	std::optional<std::string> current = get_value(key);
	return current ? *current == value : def == value;
}

bool nvram_default_matchi(std::string_view key, int value, int def)
{
	std::optional<std::string> current = get_value(key);
	return (current ? to_int(*current) : def) == value;
}

std::string nvram_prefix_get(std::string_view name, std::string_view prefix)
{
	std::string key(prefix);
	key += '_';
	key += name;
	return nvram_safe_get(key);
}

bool nvhas(std::string_view key, std::string_view word)
{
	for (const std::string &each : words(nvram_safe_get(key)))
		if (each == word) return true;
	return false;
}

// ---- keys built printf-style -------------------------------------------------------------
// A key that does not fit is longer than any valid key: it comes back empty, which reads as
// unset and is refused by the writers.

static std::string_view format_key(char (&buf)[max_key + 2], const char *fmt, va_list ap)
{
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	return n < 0 || static_cast<size_t>(n) > max_key ? std::string_view() : buf;
}

#define WITH_KEY(fmt, statement)                                                                   \
	char buf[max_key + 2];                                                                     \
	va_list ap;                                                                                \
	va_start(ap, fmt);                                                                         \
	std::string_view key = format_key(buf, fmt, ap);                                           \
	va_end(ap);                                                                                \
	statement

std::string nvram_nget(const char *fmt, ...) { WITH_KEY(fmt, return nvram_safe_get(key);) }

int nvram_ngeti(const char *fmt, ...) { WITH_KEY(fmt, return nvram_geti(key);) }

bool nvram_nmatch(const char *value, const char *fmt, ...)
{
	WITH_KEY(fmt, return nvram_match(key, value ? value : "");)
}

std::string nvram_default_nget(const char *def, const char *fmt, ...)
{
	WITH_KEY(fmt, return nvram_default_get(key, def ? def : "");)
}

int nvram_default_ngeti(int def, const char *fmt, ...)
{
	WITH_KEY(fmt, return nvram_default_geti(key, def);)
}

bool nvram_default_nmatchi(int value, int def, const char *fmt, ...)
{
	WITH_KEY(fmt, return nvram_default_matchi(key, value, def);)
}

void nvram_nset(const char *value, const char *fmt, ...)
{
	WITH_KEY(fmt, nvram_set(key, value ? value : "");)
}

void nvram_nseti(int value, const char *fmt, ...) { WITH_KEY(fmt, nvram_seti(key, value);) }

#undef WITH_KEY

// ---- writing -----------------------------------------------------------------------------

static bool refuse(std::string_view key, std::string_view value)
{
	if (nvram_valid_key(key) && valid_value(value)) return false;
	vx_loginfo("nvram", "refusing key \"%.*s\": invalid key or value",
	           static_cast<int>(std::min(key.size(), size_t{64})), key.data());
	return true;
}

int nvram_set(std::string_view key, std::string_view value)
{
	if (refuse(key, value)) return -1;
	return write_txn("set", key, [&](MDB_txn *txn) {
		MDB_val k = as_val(key), v;
		// An unchanged value costs no page copies.
		if (mdb_get(txn, values_dbi, &k, &v) == 0 && as_view(v) == value)
			return txn_unchanged;
		v = as_val(value);
		return mdb_put(txn, values_dbi, &k, &v, 0);
	});
}

int nvram_seti(std::string_view key, int value) { return nvram_set(key, std::to_string(value)); }

int nvram_unset(std::string_view key)
{
	if (refuse(key, "")) return -1;
	return write_txn("unset", key, [&](MDB_txn *txn) {
		MDB_val k = as_val(key);
		int rc = mdb_del(txn, values_dbi, &k, nullptr);
		return rc == MDB_NOTFOUND ? txn_unchanged : rc;
	});
}

// Takes the write lock only when there is something to remove.
int nvram_safe_unset(std::string_view key) { return nvram_exists(key) ? nvram_unset(key) : 0; }

int nvram_clear()
{
	return write_txn("clear", "", [](MDB_txn *txn) { return mdb_drop(txn, values_dbi, 0); });
}

// ---- the whole store ---------------------------------------------------------------------

size_t nvram_size()
{
	size_t size = 1;
	read_txn([&](MDB_txn *txn) {
		size = 1;
		for_each_pair(txn, [&](std::string_view k, std::string_view v) {
			size += k.size() + v.size() + 2;
		});
	});
	return size;
}

int nvram_getall(char *buf, size_t size)
{
	if (size == 0) return -1;
	size_t at = 0;
	bool fits = true;
	bool read = read_txn([&](MDB_txn *txn) {
		at = 0;
		fits = true;
		for_each_pair(txn, [&](std::string_view k, std::string_view v) {
			size_t need = k.size() + v.size() + 2;
			if (!fits || need >= size - at) {
				fits = false;
				return;
			}
			memcpy(buf + at, k.data(), k.size());
			buf[at + k.size()] = '=';
			memcpy(buf + at + k.size() + 1, v.data(), v.size());
			buf[at + need - 1] = '\0';
			at += need;
		});
	});
	if (!read || !fits) at = 0;
	buf[at] = '\0';
	return read && fits ? 0 : -1;
}

std::optional<Pairs> nvram_snapshot()
{
	Pairs pairs;
	int rc = 0;
	bool read = read_txn([&](MDB_txn *txn) {
		pairs.clear();
		rc = for_each_pair(
		    txn, [&](std::string_view k, std::string_view v) { pairs.emplace_back(k, v); });
	});
	if (!read || rc) return std::nullopt;
	return pairs;
}

Pairs nvram_pairs() { return nvram_snapshot().value_or(Pairs{}); }

size_t nvram_space_left()
{
	MDB_envinfo info;
	MDB_stat stat;
	if (!open_store(false) || mdb_env_info(env, &info) || mdb_env_stat(env, &stat)) return 0;
	size_t used = (info.me_last_pgno + 1) * stat.ms_psize;
	return info.me_mapsize > used ? info.me_mapsize - used : 0;
}

// ---- the image ---------------------------------------------------------------------------

// A commit killed half-way leaves its temporary file (the image's name, "." and six
// characters: write_file's); inside the commit lock none of them is still being written.
static void remove_stale_temps(int dir_fd, const std::string &image_name)
{
	int fd = dup(dir_fd);
	DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
	if (!dir) {
		if (fd >= 0) close(fd);
		return;
	}
	while (dirent *entry = readdir(dir)) {
		std::string_view name = entry->d_name;
		if (name.size() != image_name.size() + 7 ||
		    name.substr(0, image_name.size()) != image_name ||
		    name[image_name.size()] != '.')
			continue;
		bool temp = true;
		for (char c : name.substr(image_name.size() + 1))
			temp = temp && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
			                (c >= '0' && c <= '9'));
		if (temp && unlinkat(dir_fd, entry->d_name, 0) == 0)
			vx_loginfo("nvram", "removed %s, left by a commit that did not finish",
			           entry->d_name);
	}
	closedir(dir);
}

// The image a commit writes: only pairs the loader takes (one that reached the working copy
// another way is left out, logged), and checked with the loader's own decoder, so a commit
// never writes an image the loader refuses as a whole.
static std::optional<std::string> image_to_commit(Pairs pairs)
{
	size_t before = pairs.size();
	std::erase_if(pairs,
	              [](const auto &pair) { return !pair_allowed(pair.first, pair.second); });
	if (pairs.size() != before)
		vx_logerror("nvram", "commit: left out %zu pairs that the store does not allow",
		            before - pairs.size());
	std::string image = image_encode(pairs);
	const char *why = "";
	size_t left_out = 0;
	std::optional<Pairs> check = image_decode(image, &why, &left_out);
	if (image.size() > max_image_size || !check || check->size() != pairs.size()) {
		vx_logerror("nvram", "commit: refusing an image the store could not load again");
		return std::nullopt;
	}
	return image;
}

// The newest image becomes the previous generation before a new one replaces it; a damaged
// one is kept aside instead (the previous generation is then the better one to keep).
static void rotate_generations(const std::string &path)
{
	Pairs ignored;
	std::string why;
	image_state current = load_image_file(path, &ignored, &why);
	if (current == image_state::whole)
		rename(path.c_str(), previous_image(path).c_str());
	else if (current == image_state::damaged)
		keep_damaged(path, why);
}

int nvram_commit()
{
	std::string path = nvram_image_path(), dir = parent_dir(path);
	// Opened (and the image loaded, under the same lock) before this commit takes the lock.
	if (!open_store(false)) return -1;
	int dir_fd = -1;
	if (!make_dirs(dir, false) || (dir_fd = lock_image_dir(dir)) < 0) {
		vx_loginfo("nvram", "cannot commit to %s: %s", path.c_str(), strerror(errno));
		return -1;
	}
	// Commits take turns, each writing the snapshot it takes inside the lock: an older
	// snapshot can never replace a newer image.
	int rc = -1;
	remove_stale_temps(dir_fd, path.substr(path.find_last_of('/') + 1));
	std::optional<Pairs> pairs = nvram_snapshot();
	std::optional<std::string> image =
	    pairs ? image_to_commit(std::move(*pairs)) : std::nullopt;
	if (image) {
		rotate_generations(path);
		rc = write_file(path.c_str(), *image, 0600);
	}
	if (rc == 0 && fsync(dir_fd) < 0) {
		vx_loginfo("nvram", "cannot sync %s: %s", dir.c_str(), strerror(errno));
		rc = -1;
	}
	unlock_image_dir(dir_fd);
	return rc;
}

// A detached grandchild does the commit, so the caller neither waits nor leaves a zombie, and
// the commit is finished even when the caller exits at once.
int nvram_async_commit()
{
	pid_t child = fork();
	if (child < 0) {
		vx_loginfo("nvram", "cannot fork for the commit: %s", strerror(errno));
		return nvram_commit();
	}
	if (child == 0) {
		if (fork() > 0) _exit(0);
		// The grandchild; or the child itself, when that fork failed.
		setsid();
		int null = open("/dev/null", O_RDWR | O_CLOEXEC);
		for (int fd = 0; fd < 3 && null >= 0; fd++) dup2(null, fd);
		int rc = nvram_commit();
		nvram_close();
		_exit(rc == 0 ? 0 : 1);
	}
	while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
	}
	return 0;
}

int nvram_export(const char *path)
{
	std::optional<Pairs> pairs = nvram_snapshot();
	std::optional<std::string> image =
	    pairs ? image_to_commit(std::move(*pairs)) : std::nullopt;
	return image ? write_file(path, *image, 0600) : -1;
}

std::string nvram_image_of(const Pairs &pairs) { return image_encode(pairs); }

int nvram_import(const char *path, bool replace)
{
	Pairs pairs;
	std::string why = "no such file";
	if (load_image_file(path, &pairs, &why) != image_state::whole) {
		vx_loginfo("nvram", "refusing %s: %s", path, why.c_str());
		return -1;
	}
	return write_txn("import", path, [&](MDB_txn *txn) {
		int rc = replace ? mdb_drop(txn, values_dbi, 0) : 0;
		for (const auto &[key, value] : pairs) {
			MDB_val k = as_val(key), v = as_val(value);
			if (rc == 0) rc = mdb_put(txn, values_dbi, &k, &v, 0);
		}
		return rc;
	});
}

// ---- states ------------------------------------------------------------------------------
// The record of a set key is a keyed digest of the key and value (some values are secrets);
// an unset key's record is empty, so unset and empty never compare equal.

static std::string state_record(MDB_txn *txn, const unsigned char *digest_key, std::string_view key)
{
	MDB_val k = as_val(key), v;
	if (mdb_get(txn, values_dbi, &k, &v) != 0 || !inside_working_copy(v)) return {};
	std::string text;
	put_le(text, key.size(), 4);
	text += key;
	text += as_view(v);
	std::string record;
	put_le(record, siphash(digest_key, text), 8);
	return record;
}

// Visits each valid listed key whose record differs from its current value; false when the
// digest key is missing.
template <typename Each>
static bool for_each_changed(MDB_txn *txn, const std::vector<std::string> &keys, Each &&each)
{
	MDB_val name = as_val(state_key_name), digest_key;
	if (mdb_get(txn, main_dbi, &name, &digest_key) != 0 || digest_key.mv_size != 16)
		return false;
	for (const std::string &key : keys) {
		if (!nvram_valid_key(key)) continue;
		std::string record =
		    state_record(txn, static_cast<const unsigned char *>(digest_key.mv_data), key);
		MDB_val k = as_val(key), old;
		if (mdb_get(txn, states_dbi, &k, &old) != 0 || as_view(old) != record)
			each(key, record);
	}
	return true;
}

static int states_of(const std::vector<std::string> &keys, std::string_view what)
{
	// The usual answer, nothing changed, takes no write lock. A store that cannot be read
	// counts as changed: better a needless restart than a service left stopped.
	bool changed = false;
	bool read = read_txn([&](MDB_txn *txn) {
		changed = false;
		if (!for_each_changed(txn, keys, [&](auto &, auto &) { changed = true; }))
			changed = true;
	});
	if (!read) return 1;
	if (!changed) return 0;
	// Recheck and record in one write: of two callers that saw the same change, one
	// records it and reports it.
	changed = false;
	int rc = write_txn("record the states of", what, [&](MDB_txn *txn) {
		int put = 0;
		bool ok = for_each_changed(
		    txn, keys, [&](const std::string &key, const std::string &record) {
			    MDB_val k = as_val(key), v = as_val(record);
			    if (put == 0) put = mdb_put(txn, states_dbi, &k, &v, 0);
			    changed = true;
		    });
		return !ok ? MDB_NOTFOUND : put ? put : changed ? 0 : txn_unchanged;
	});
	return rc < 0 || changed ? 1 : 0;
}

int nvram_states(std::string_view keys) { return states_of(words(keys), keys); }

void nvram_delstates(std::string_view keys)
{
	std::vector<std::string> list = words(keys);
	write_txn("forget the states of", keys, [&](MDB_txn *txn) {
		for (const std::string &key : list) {
			if (!nvram_valid_key(key)) continue;
			MDB_val k = as_val(key);
			int rc = mdb_del(txn, states_dbi, &k, nullptr);
			if (rc && rc != MDB_NOTFOUND) return rc;
		}
		return 0;
	});
}

int nvram_state_change(std::string_view key) { return states_of({std::string(key)}, key); }

// ---- the value into a file ---------------------------------------------------------------
// These files are often keys and certificates, and the writer cannot tell which: 0600.

int writenvram(std::string_view key, const char *path)
{
	return write_file(path, nvram_safe_get(key), 0600);
}

int fwritenvram(std::string_view key, FILE *fp)
{
	std::string value = nvram_safe_get(key);
	if (fwrite(value.data(), 1, value.size(), fp) == value.size() && fflush(fp) == 0) return 0;
	vx_loginfo("nvram", "cannot write the value of %.*s: %s", static_cast<int>(key.size()),
	           key.data(), strerror(errno));
	return -1;
}

int write_nvram(const char *path, std::string_view key) { return writenvram(key, path); }

int nvram2file(std::string_view key, const char *path) { return writenvram(key, path); }
