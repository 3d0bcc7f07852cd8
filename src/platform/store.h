#pragma once
// The configuration store: a persistent map from text keys to text values.
//
// The working copy is an LMDB environment shared by every process (NVRAM_DIR, default
// /tmp/nvram). nvram_commit writes the persistent image (NVRAM_IMAGE) atomically and keeps the
// one before it (NVRAM_IMAGE.old); the newest whole image is loaded when no working copy
// exists yet, and a damaged one is kept aside as NVRAM_IMAGE.damaged. A damaged working copy
// is rebuilt from the image. An empty value and an unset key are distinct. Integers are read
// by the rule of platform/base.h (leading_int).
// The states recorded by nvram_states are volatile: kept beside the working copy as keyed
// digests, never committed, never listed, not cleared by nvram_clear.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define NVRAM_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

std::string nvram_safe_get(std::string_view key);
int nvram_geti(std::string_view key);
bool nvram_match(std::string_view key, std::string_view value);
bool nvram_invmatch(std::string_view key, std::string_view value);
bool nvram_matchi(std::string_view key, int value);
bool nvram_invmatchi(std::string_view key, int value);
bool nvram_exists(std::string_view key);
bool nvram_empty(std::string_view key);

// The value; when unset, the default, which is then also stored.
std::string nvram_default_get(std::string_view key, std::string_view def);
int nvram_default_geti(std::string_view key, int def);
// Compare the value, the default standing in when the key is unset (nothing is stored).
bool nvram_default_match(std::string_view key, std::string_view value, std::string_view def);
bool nvram_default_matchi(std::string_view key, int value, int def);

// Keys built printf-style.
std::string nvram_nget(const char *fmt, ...) NVRAM_PRINTF(1, 2);
int nvram_ngeti(const char *fmt, ...) NVRAM_PRINTF(1, 2);
bool nvram_nmatch(const char *value, const char *fmt, ...) NVRAM_PRINTF(2, 3);
std::string nvram_default_nget(const char *def, const char *fmt, ...) NVRAM_PRINTF(2, 3);
int nvram_default_ngeti(int def, const char *fmt, ...) NVRAM_PRINTF(2, 3);
bool nvram_default_nmatchi(int value, int def, const char *fmt, ...) NVRAM_PRINTF(3, 4);
void nvram_nset(const char *value, const char *fmt, ...) NVRAM_PRINTF(2, 3);
void nvram_nseti(int value, const char *fmt, ...) NVRAM_PRINTF(2, 3);

// The value of prefix "_" name.
std::string nvram_prefix_get(std::string_view name, std::string_view prefix);
// Non-zero when word is one of the blank-separated words of the value.
bool nvhas(std::string_view key, std::string_view word);

// The one key rule, of the library and the tool alike: 1 to 511 bytes, none of them "=", a
// blank, a control character or DEL. A value has no NUL.
bool nvram_valid_key(std::string_view key);

// Writers return 0 on success, -1 when the store could not be written (logged). A key or value
// outside the rule above is refused (and reads as unset).
int nvram_set(std::string_view key, std::string_view value);
int nvram_seti(std::string_view key, int value);
int nvram_unset(std::string_view key);
int nvram_safe_unset(std::string_view key);
int nvram_clear();

// Byte size of a full dump: every "key=value" plus its NUL, and the closing empty text.
size_t nvram_size();
// Fills buf with one "key=value" text per key, each NUL-terminated, then an empty text.
// Returns 0, or -1 when the buffer is too small (it then holds an empty list).
int nvram_getall(char *buf, size_t size);
// The same pairs, sorted by key, for C++ callers.
std::vector<std::pair<std::string, std::string>> nvram_pairs();

// Make the contents persistent (the image is replaced atomically and synced).
int nvram_commit();
// The same without waiting for it; still durable once it has finished.
int nvram_async_commit();

// Non-zero when a listed key's value differs from the one recorded for it, or none was
// recorded; then records the current values. keys is a blank-separated list.
int nvram_states(std::string_view keys);
void nvram_delstates(std::string_view keys);
int nvram_state_change(std::string_view key);

// The value of key into a file: 0 on success, -1 on failure.
int writenvram(std::string_view key, const char *path);
int fwritenvram(std::string_view key, FILE *fp);
int write_nvram(const char *path, std::string_view key);
int nvram2file(std::string_view key, const char *path);

// Where the store lives (settings; environment variables NVRAM_DIR and NVRAM_IMAGE override).
std::string nvram_dir();
std::string nvram_image_path();

// ---- for tests and tools ------------------------------------------------------------------
// The value of key: 1 (and *value) when set, 0 when unset, -1 when the store cannot be read.
int nvram_lookup(std::string_view key, std::string *value);
// Every pair, sorted by key; nullopt when the store cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> nvram_snapshot();
// Backup and restore in the image format. Import checks the whole file before it changes
// anything, then stores every pair in one transaction: merged over the current contents, or,
// with replace, in place of them. 0 on success, -1 on failure (logged).
int nvram_export(const char *path);
int nvram_import(const char *path, bool replace);
// Pairs in the image format, unchecked: tests make images no commit would write.
std::string nvram_image_of(const std::vector<std::pair<std::string, std::string>> &pairs);
// Room left in the working copy for more keys and values, in bytes.
size_t nvram_space_left();
// Closes this process's handle on the working copy; the next call opens it again (possibly
// elsewhere, after NVRAM_DIR changed).
void nvram_close();
