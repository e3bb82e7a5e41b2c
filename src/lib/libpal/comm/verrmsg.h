// The platform's error numbering (verrno), its fixed texts and the error record pl_error.
#pragma once

#include <cstdint>

// verrno: 0 success, failures negative and grouped by area. The names below cover the
// codes the libraries report most; verr2str() knows every code of the table.
enum verrno_code : int32_t {
    VERR_SUCCESS = 0,
    VERR_GENERAL_FAILURE = -1,
    VERR_INVALID_PARAMETER = -2,
    VERR_INVALID_MAGIC = -3,
    VERR_INVALID_HANDLE = -4,
    VERR_INVALID_POINTER = -6,
    VERR_NO_MEMORY = -8,
    VERR_PERMISSION_DENIED = -10,
    VERR_VERSION_MISMATCH = -11,
    VERR_NOT_IMPLEMENTED = -12,
    VERR_INVALID_FLAGS = -13,
    VERR_CANCELLED = -14,
    VERR_NOT_EQUAL = -18,
    VERR_ALREADY_INITIALIZED = -28,
    VERR_INVALID_FUNCTION = -36,
    VERR_NOT_SUPPORTED = -37,
    VERR_ACCESS_DENIED = -38,
    VERR_INTERRUPTED = -39,
    VERR_TIMEOUT = -40,
    VERR_BUFFER_OVERFLOW = -41,
    VERR_TOO_MUCH_DATA = -42,
    VERR_TRY_AGAIN = -52,
    VERR_PARSE_ERROR = -53,
    VERR_OUT_OF_RANGE = -54,
    VERR_NO_TRANSLATION = -58,
    VERR_CANCELLED_BY_USER = -70,
    VERR_NOT_FOUND = -78,
    VERR_INVALID_STATE = -79,
    VERR_OUT_OF_RESOURCES = -80,
    VERR_INVALID_BASE64 = -87,
    VERR_AUTHENTICATION_FAILURE = -89,
    VERR_ALREADY_EXISTS_DUP = -98,
    VERR_MISSING = -99,
    VERR_FILE_IO_ERROR = -100,
    VERR_OPEN_FAILED = -101,
    VERR_FILE_NOT_FOUND = -102,
    VERR_PATH_NOT_FOUND = -103,
    VERR_INVALID_NAME = -104,
    VERR_ALREADY_EXISTS = -105,
    VERR_TOO_MANY_OPEN_FILES = -106,
    VERR_SEEK = -107,
    VERR_NEGATIVE_SEEK = -108,
    VERR_SEEK_ON_DEVICE = -109,
    VERR_EOF = -110,
    VERR_READ_ERROR = -111,
    VERR_WRITE_ERROR = -112,
    VERR_WRITE_PROTECT = -113,
    VERR_SHARING_VIOLATION = -114,
    VERR_FILE_LOCK_FAILED = -115,
    VERR_FILENAME_TOO_LONG = -120,
    VERR_MEDIA_NOT_PRESENT = -121,
    VERR_DIR_NOT_EMPTY = -125,
    VERR_NOT_A_DIRECTORY = -126,
    VERR_IS_A_DIRECTORY = -127,
    VERR_FILE_TOO_BIG = -128,
    VERR_RESOURCE_BUSY = -138,
    VERR_INVALID_FILE_HEAD = -147,
    VERR_INVALID_FILE_BODY = -148,
    VERR_FILE_READ_ONLY = -149,
    VERR_DISK_IO_ERROR = -150,
    VERR_DISK_FULL = -152,
    VERR_DISK_CHANGE = -153,  // the medium or file behind a device is not the one opened
    VERR_TOO_MANY_SYMLINKS = -156,
    VERR_NO_MORE_FILES = -201,
    VERR_INTERNAL_ERROR = -225,
    VERR_DEV_IO_ERROR = -250,
    VERR_IO_NOT_READY = -252,
    VERR_IO_CRC = -254,
    VERR_IO_BAD_LENGTH = -255,
    VERR_IO_SECTOR_NOT_FOUND = -256,
    VERR_IO_GEN_FAILURE = -257,
    VERR_DEV_NO_SUCH_DEVICE = -258,
    VERR_BROKEN_PIPE = -301,
    VERR_NO_DATA = -304,
    VERR_DEADLOCK = -365,
    VERR_NET_IO_ERROR = -400,
    VERR_NET_HOST_NOT_FOUND = -402,
    VERR_NET_NOT_ON_NETWORK = -405,
    VERR_NET_NOT_UNIQUE_NAME = -406,
    VERR_NET_IN_PROGRESS = -436,
    VERR_NET_ALREADY_IN_PROGRESS = -437,
    VERR_NET_NOT_SOCKET = -438,
    VERR_NET_OPERATION_NOT_SUPPORTED = -445,
    VERR_NET_ADDRESS_IN_USE = -448,
    VERR_NET_DOWN = -450,
    VERR_NET_UNREACHABLE = -451,
    VERR_NET_CONNECTION_RESET = -452,
    VERR_NET_CONNECTION_ABORTED = -453,
    VERR_NET_CONNECTION_RESET_BY_PEER = -454,
    VERR_NET_NOT_CONNECTED = -457,
    VERR_NET_SHUTDOWN = -458,
    VERR_NET_CONNECTION_REFUSED = -461,
    VERR_NET_HOST_DOWN = -464,
    VERR_NET_HOST_UNREACHABLE = -465,
    VERR_NET_PROTOCOL_ERROR = -466,
    VERR_NET_INCOMPLETE_TX_PACKET = -467,
    VERR_INVALID_EXE_SIGNATURE = -600,
    VERR_BAD_EXE_FORMAT = -608,
    VERR_SYMBOL_NOT_FOUND = -609,
    VERR_MODULE_NOT_FOUND = -610,
    VERR_PRIVILEGE_NOT_HELD = -901,
};

constexpr int PL_ERROR_MSG_SIZE = 4096;

// The error report of a failed operation. Holds no owned memory: file and func point at
// constants, so a record may be copied, embedded and discarded freely.
struct pl_error {
    const char *file;  // source file of the place that set the record
    const char *func;  // function name of that place
    int32_t line;
    int32_t code;                      // a verrno
    char message[PL_ERROR_MSG_SIZE];   // empty: the code's text stands for it
};

// Fixed text of a code; "Invalid error code" (and a debug line) for a code not in the table.
const char *verr2str(int32_t code);

// Fills the record (a null record is ignored). A null fmt leaves the message empty;
// a message longer than 4095 characters is cut.
void errp_set(pl_error *errp, const char *file, int line, const char *func, int32_t code,
              const char *fmt, ...) __attribute__((format(printf, 6, 7)));
// Like errp_set, then appends one blank (unless the message ends with one) and the suffix;
// the message is emptied when the result would not fit.
void errp_set_append(pl_error *errp, const char *file, int line, const char *func, int32_t code,
                     const char *suffix, const char *fmt, ...)
    __attribute__((format(printf, 7, 8)));
// The record's message, or the code's text when the message is empty.
const char *errp_get_str(const pl_error *errp);
// Copies src into dst; nothing happens when both are the same record.
void errp_copy_from(pl_error *dst, const pl_error *src);

// Sets the record with the calling place's source file, line and function.
#define ERRP_SET(errp, code, ...) errp_set((errp), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)
#define ERRP_SET_APPEND(errp, code, suffix, ...) \
    errp_set_append((errp), __FILE__, __LINE__, __func__, (code), (suffix), __VA_ARGS__)
