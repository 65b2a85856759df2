/*
 * kvstore: settings by section and key in human-readable INI files.
 *
 * The "system" configuration is the file named by the environment variable KVSTORE_FILE, or, when
 * that is unset or empty, "rpcwire.ini" in the per-user configuration directory
 * ($XDG_CONFIG_HOME/rpcwire, else $HOME/.config/rpcwire; %APPDATA%\rpcwire on Windows).
 *
 * File format: "[section]" lines, "key = value" lines, and comment lines starting with ';' or '#'.
 * Whitespace around keys and values is trimmed; keys and sections are case-sensitive. A value that
 * begins or ends with a space, a tab or a double quote is written within double quotes, which the
 * reader drops again; any other quoted value keeps its quotes, as it always did. Files of more than
 * 1 MiB are not read (every key reads as missing) and never written; a line may be of any length
 * within that. A change is
 * saved at once by writing a temporary file beside the original and renaming it over it, so a
 * crash leaves either the old or the new file; comments, blank lines and unknown keys survive.
 *
 * rpcwire loads this library by name and resolves these functions at run time. All are
 * thread-safe. Strings handed out stay valid while the library is loaded.
 */
#ifndef RPCWIRE_PLATFORM_KVSTORE_H
#define RPCWIRE_PLATFORM_KVSTORE_H

#include "rpcwire.h" /* result codes */

#if defined(_WIN32)
#if defined(KVSTORE_BUILDING)
#define KVSTORE_API __declspec(dllexport)
#else
#define KVSTORE_API __declspec(dllimport)
#endif
#else
#define KVSTORE_API __attribute__((visibility("default")))
#endif

/* The largest file kvstore reads or writes, in bytes. */
#define KVSTORE_MAX_FILE_SIZE (1u << 20)

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the whole content of `file` with `text`, atomically. 0, or ERR_FAILED. */
KVSTORE_API int files_writes(const char* file, const char* text);

/* Writes the cached content of `file` (as last read or changed) back to it. 0, or ERR_FAILED. */
KVSTORE_API int files_save(const char* file);

/*
 * The value of key in section of `file`, re-read when the file changed; null when missing.
 *
 * A key never holds '=', so a key that starts with it asks about the key that follows instead:
 *   "=key"   null when the value of key is known: read as written, or absent from a file read
 *            whole. Otherwise why it is not: the file exists but is not read (too large, not a
 *            regular file, unreadable), or a line of the section naming the key holds a control
 *            character and is no entry. A reader that must not take "unknown" for "absent" asks.
 *   "==key"  null when key occurs at most once in section; otherwise the lines that repeat it
 *            ("line 7", "lines 7, 9"), which are ignored since the first one counts.
 */
KVSTORE_API const char* get_cfg(const char* file, const char* section, const char* key);

/* Sets key in section of `file` to value, adding section and key if needed, and saves. */
KVSTORE_API int modify_cfg(const char* file, const char* section, const char* key,
                           const char* value);

/* get_cfg on the system configuration. */
KVSTORE_API const char* get_sys_cfg(const char* section, const char* key);

/* modify_cfg on the system configuration. 0, or ERR_FAILED. */
KVSTORE_API int modify_sys_cfg(const char* section, const char* key, const char* value);

/*
 * The directory for log files: key "log_path" of section "system" in the system configuration,
 * else the directory that holds the system configuration.
 */
KVSTORE_API const char* get_log_path(void);

/* The forms rpcwire resolves, by the names above. */
typedef int (*kvstore_files_writes_fn)(const char*, const char*);
typedef int (*kvstore_files_save_fn)(const char*);
typedef const char* (*kvstore_get_cfg_fn)(const char*, const char*, const char*);
typedef int (*kvstore_modify_cfg_fn)(const char*, const char*, const char*, const char*);
typedef const char* (*kvstore_get_sys_cfg_fn)(const char*, const char*);
typedef int (*kvstore_modify_sys_cfg_fn)(const char*, const char*, const char*);
typedef const char* (*kvstore_get_log_path_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* RPCWIRE_PLATFORM_KVSTORE_H */
