// Virtual files: buffered streams (open, read, write, gets, printf, seek, tell, flush, close)
// over a table of drivers, with byte-order-mark skipping and text-mode CR dropping.
//
// A handle (jtile) is locked by every operation on it, so one handle may be shared by threads.
// A null handle or one that is not open is a fatal stop. Sizes and positions are bytes.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct jtile;

inline constexpr uint32_t VFILE_MAGIC = 0x5646494c;

// State flags of a handle.
inline constexpr uint32_t JTILE_S_NO_READ = 0x02;
inline constexpr uint32_t JTILE_S_NO_WRITE = 0x04;
inline constexpr uint32_t JTILE_S_APPEND = 0x08;
inline constexpr uint32_t JTILE_S_BINARY = 0x10;
inline constexpr uint32_t JTILE_S_EOF = 0x100;
inline constexpr uint32_t JTILE_S_ERROR = 0x200;
inline constexpr uint32_t JTILE_S_NOT_OWN_VOL = 0x800;

// Open flags handed to a driver's open slot (the platform file open flags, plus share bits).
inline constexpr int JTILE_O_READ = 0x1;
inline constexpr int JTILE_O_WRITE = 0x2;
inline constexpr int JTILE_O_RDWR = 0x4;
inline constexpr int JTILE_O_CREATE = 0x8;
inline constexpr int JTILE_O_APPEND = 0x10;
inline constexpr int JTILE_O_TRUNC = 0x20;
inline constexpr int JTILE_O_TYPE = 0x100000;  // the path carries a "type" query item

inline constexpr int JTILE_CP_UTF8 = 65001;
inline constexpr size_t JTILE_DEFAULT_BSIZE = 0x40000;

// One driver. A driver object is what open returns; null means the open failed. Sizes and
// offsets are signed 64-bit; read and write give the bytes moved or -1; seek gives the new
// offset or -1 (whence as lseek); close and fsync give 0 or -1. An empty slot is "not
// supported" (the operation fails). mount and umount serve archive drivers only.
struct jtile_drv {
    void *(*mount)(const char *archive_path);
    int (*umount)(void *volume);
    void *(*open)(void *udata, const char *path, int flags);
    int (*close)(void *obj);
    int64_t (*size)(void *obj);
    int64_t (*seek)(void *obj, int64_t offset, int whence);
    int64_t (*read)(void *obj, void *buf, size_t len);
    int64_t (*write)(void *obj, const void *buf, size_t len);
    int (*fsync)(void *obj);
    void *udata;  // first argument of open; an archive driver gets the volume instead
};

// Built-in driver ids. A descriptor object (driver 4) is the descriptor plus one, cast to a
// pointer, so that descriptor 0 is not a null object.
inline constexpr int JTILE_DRV_OS_FILE = 0;
inline constexpr int JTILE_DRV_MEM_TEXT = 1;
inline constexpr int JTILE_DRV_TMP = 2;
inline constexpr int JTILE_DRV_CMD = 3;
inline constexpr int JTILE_DRV_FD = 4;
inline constexpr int JTILE_DRV_COUNT = 5;
// The built-in driver of an id, null for another id.
const jtile_drv *jtile_get_drv(int id);

// The standard handles (null once closed, until jtile_init_std_env reopens them).
extern std::atomic<jtile *> jt_stdin;
extern std::atomic<jtile *> jt_stdout;
extern std::atomic<jtile *> jt_stderr;

// ---- Opening and closing -------------------------------------------------------------------

// mode: "r", "w" or "a", then "+" (read and write), "b" (binary: no CR dropping, no byte-order
// mark check) or "t" (text, the default). share: 16, 32 (default), 48, 64 or 128; another
// class fails with errno EINVAL. The name is a path with an optional URL query: "cp" sets the
// code page, "type" is passed to an explicit driver. A name whose query holds "key" asks for
// encryption: refused (null, logged) unless an encryption provider is installed. Null on
// failure.
jtile *jtopen(const char *name, const char *mode);
jtile *jtopen_share(const char *name, const char *mode, int share);
jtile *jtopen_drv(const char *name, const char *mode, const jtile_drv *drv);
// Opens name and swaps the new object into f, which keeps its identity; f stays as it was and
// the result is null when the open fails.
jtile *jtreopen(const char *name, const char *mode, jtile *f);
// Flushes and syncs, closes the driver object when owned, frees f. 0, or -1 when the flush,
// the sync or the close failed or an earlier write of this handle lost data.
int jtclose(jtile *f);

// A read-only handle over a copy of text.
jtile *jtopen_str(const char *text);
// An anonymous temporary file, read and write, binary.
jtile *jtopen_tmp();
// The output (standard output and standard error together) of a shell command, read-only.
jtile *jtopen_cmd(const char *command, const char *mode);
// A handle over an existing object of a built-in driver; owns: close the object with the
// handle.
jtile *jtfdopen(void *obj, int drv_id, int owns, const char *mode);
// A handle over a descriptor (driver 4) that it owns.
jtile *jtfdopen_fd(int fd, const char *mode);

// ---- Reading and writing -------------------------------------------------------------------

// Whole items moved; a short count means the end of the file or an error (jteof, jterror).
size_t jtread(void *buf, size_t size, size_t count, jtile *f);
size_t jtwrite(const void *data, size_t size, size_t count, jtile *f);
int jtgetc(jtile *f);            // the byte, or EOF (-1)
int jtungetc(int ch, jtile *f);  // ch, or EOF when it cannot be pushed back
int jtputc(int ch, jtile *f);    // ch, or EOF
// Up to n-1 bytes through the first newline; a trailing CR LF becomes LF, a lone trailing CR
// is dropped. Null at the end of the file when nothing was read, or on an error.
char *jtgets(char *buf, int n, jtile *f);
// The next line (through its newline) into *buf (os_malloc family; grown by a quarter plus 64
// bytes as needed; the caller frees it with os_free). Its length, or -1 at the end of the file
// with nothing read, on an error or when memory runs out.
int64_t jtgetline(char **buf, size_t *cap, jtile *f);
// Writes text and a newline; 0 or EOF.
int jtputs(const char *text, jtile *f);
// The length written, or -1.
int jtprintf(jtile *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int jtvprintf(jtile *f, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// jtgets, then the line converted to UTF-8 when the handle's code page is another one; null
// when the conversion fails (logged).
char *jtgets_to_utf8(char *buf, int n, jtile *f);

// On the standard handles (EOF or -1 when the handle is closed).
int jtprintf_out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int jtputs_out(const char *text);
int jtputchar(int ch);
char *jtgets_in(char *buf, int n);
int jtgetchar();

// ---- Position and state --------------------------------------------------------------------

int jtseek(jtile *f, int64_t offset, int whence);  // 0 or -1
int jtseek_set(jtile *f, int64_t offset);
void jtrewind(jtile *f);               // to 0, error flag cleared
int64_t jttell(jtile *f);              // logical position, or -1
int jtgetpos(jtile *f, int64_t *out);  // 0 or -1
// The driver's size of the object (buffered writes written out first); -1 without one.
int64_t jtsize(jtile *f);
// Writes out buffered bytes (a close also syncs a written object to its storage); null flushes
// every writable handle. 0 or -1.
int jtflush(jtile *f);
int jteof(jtile *f);
int jterror(jtile *f);
void jtclearerr(jtile *f);
// The OS descriptor under an OS-file object, -1 otherwise.
int jtfileno(jtile *f);
// The code page of the handle's text (65001 UTF-8 by default).
int jtile_code_page(jtile *f);

// ---- The layer -----------------------------------------------------------------------------

// Called at platform start-up and shutdown; the first open initialises a layer that was not.
void jtile_init();
void jtile_exit();
// Opens any of the three standard handles that is missing (a failure is a fatal stop).
void jtile_init_std_env();
// Replaces a standard handle (0 stdin, 1 stdout, 2 stderr); 0, or -1 for another index.
int jtile_set_std_file(int index, jtile *f);
// The buffer size of handles opened later.
void jtile_set_rw_bsize(int bsize);
// 0 when the layer is initialised with every built-in driver in place, else -1.
int jtile_check_api();

// ---- Hooks ---------------------------------------------------------------------------------

// Encryption provider. open makes a cipher context for (alg, key), null on failure; close
// frees it; transform works in place: dir 1 before a write, 0 after a read, pos is the
// driver offset of data[0].
using jtile_crypt_open_fn = void *(*)(const char *alg, const char *key);
using jtile_crypt_close_fn = void (*)(void *ctx);
using jtile_crypt_data_fn = void (*)(void *ctx, int dir, void *data, size_t len, int64_t pos);
void jtile_set_crypt_func(jtile_crypt_open_fn o, jtile_crypt_close_fn c, jtile_crypt_data_fn d);
// Attaches a cipher context to f; 0, or -1 without a provider or when its open fails.
int jtile_crypt_open(jtile *f, const char *alg, const char *key);

// Archive driver: paths inside "x.zip/..." and "x.7z/..." and numbered volumes "N:path".
void jtile_vfs_set_drv(const jtile_drv *drv);
// Mounts an archive; its volume index as "%d" into out (4096 bytes). 0 or -1.
int jtile_vfs_mount(const char *archive_path, char *out);
// Unmounts the volume of that index text; 0 or -1.
int jtile_vfs_umount(const char *index);
void jtile_vfs_umount_all();
// Opens name through the archive driver: 1 opened (*obj, *drv and *vol, the volume's index,
// set), 0 not an archive path, -1 failure. A name "N:path" opens inside mounted volume N; a
// name holding ".zip/" or ".7z/" mounts the archive for this one object.
int jtile_vfs_open(const char *name, int flags, void **obj, const jtile_drv **drv, int *vol);
