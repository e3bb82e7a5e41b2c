// TLS over a channel's TCP socket (mbedTLS): the process-wide client configuration, the client
// handshake with host name verification, record-level transfers bounded by the channel's
// time-out, the close, and a server configuration and handshake for servers on the same channels.
//
// The client configurations are made once per process (or again after libssl_exit) and are
// only read afterwards, so channels on any thread may connect at the same time. A TLS context
// belongs to its channel's thread.
#pragma once

#include <cstddef>

struct net_chan;
struct mbedtls_ssl_context;
struct ssl_cli_conf;
struct ssl_srv_conf;

// The cipher text that asks for the one-suite list {TLS_RSA_WITH_AES_256_CBC_SHA} (compared
// ignoring case); any other text means the client's own list (ssl_cli_suites).
inline constexpr const char *SSL_FORCE_CIPHER = "aes_256_ecb";
// The result word of a handshake that failed because the peer closed the connection.
inline constexpr int SSL_CONNECT_PEER_CLOSED = -52;

// Creates the process-wide client configuration unless it exists; a failure is only logged.
// The arguments are not used. 0.
int libssl_init(void *unused = nullptr, void *unused2 = nullptr);
// Frees the process-wide client configurations; nothing when there are none. No channel may
// connect meanwhile (library exit). 0.
int libssl_exit();

// A client configuration: the suites of ssl_cli_suites, elliptic curves of at least 256 bits,
// Diffie-Hellman groups of at least 2048 bits, TLS 1.2 at least, the server's certificate chain
// verified (required) against the CA file of the client configuration (jt_conf_ca_file). Null
// (logged) when the random generator or the defaults fail. A CA file that cannot be read is
// logged and leaves the configuration without trusted certificates: every handshake with it
// then fails. Free with ssl_cli_conf_free.
ssl_cli_conf *ssl_cli_conf_new();
// Null accepted. 0.
int ssl_cli_conf_free(ssl_cli_conf *conf);

// True when the client offers AES-GCM first: the CPU has AES and carry-less multiply
// instructions and the library's AES-GCM outran its ChaCha20-Poly1305 (the library's first
// choice) when measured, once per process.
bool ssl_cli_aes_gcm_first();
// The client's suites, ending with 0 and living as long as the process: those of the library's
// default list with an ephemeral key exchange (ECDHE or DHE) and an AEAD cipher (AES-GCM or
// ChaCha20-Poly1305), in the library's order, or with aes_gcm_first the same list with its
// AES-GCM suites first. The configurations take ssl_cli_suites(ssl_cli_aes_gcm_first()).
const int *ssl_cli_suites(bool aes_gcm_first);

// Client handshake over chan's connected socket, each transfer bounded by chan's read time-out
// (timeout_ms is not used). conf null means the process-wide configuration (made here when
// absent; the forced one-suite list has a configuration of its own); a given conf is used as
// it is, whatever the cipher text. host (not empty) is the name the server's certificate must
// carry, also sent as SNI; an IPv4 or IPv6 address must be an IP entry of the certificate
// instead and is not sent. Returns the TLS context, with chan's TLS procedures installed; the
// caller stores it in chan->ssl and ends it with ssl_cli_close. Null on failure, with *result
// (result may be null) SSL_CONNECT_PEER_CLOSED when the peer closed the connection during the
// handshake, else -1; *result is not written when the process-wide configuration cannot be
// made. why (may be null) receives the reason of a failure in words, at most why_size bytes
// with the NUL ("" on success). The socket stays with the caller.
mbedtls_ssl_context *ssl_cli_connect2(ssl_cli_conf *conf, net_chan *chan, const char *cipher,
                                      int timeout_ms, int *result, const char *host,
                                      char *why = nullptr, size_t why_size = 0);
// ssl_cli_connect2 without a result word.
mbedtls_ssl_context *ssl_cli_connect(ssl_cli_conf *conf, net_chan *chan, const char *cipher,
                                     int timeout_ms, const char *host);
// Sends the close-notify alert (its failure is ignored) and frees the context. Null accepted.
void ssl_cli_close(mbedtls_ssl_context *ssl);

// The channel's TLS write and read procedures (chan->ssl holds the context). Both run until
// len bytes went through or chan's read time-out passed since the call began, and return the
// count (fewer than len after the time-out). A TLS failure ends the call: the count so far when
// some bytes went through, else -1; its mbedTLS code is only logged (chan->err keeps what the
// socket layer recorded: -40 time-out, -452 peer closed, -70 stopped).
long ssl_send_proc(net_chan *chan, const void *data, size_t len);
long ssl_recv_proc(net_chan *chan, void *buf, size_t len);

// A server configuration from a PEM certificate file (the server's certificate first, then its
// chain) and an unencrypted key file; TLS 1.2 at least, no client certificates asked. Null
// (logged) on failure. Free with ssl_srv_conf_free (null accepted; 0).
ssl_srv_conf *ssl_srv_conf_new(const char *cert_file, const char *key_file);
int ssl_srv_conf_free(ssl_srv_conf *conf);
// Server handshake over chan's accepted socket; it goes on while the transport has nothing
// yet, up to chan's read time-out. The TLS context with chan's TLS procedures installed (the
// caller stores it in chan->ssl), or null (logged).
mbedtls_ssl_context *ssl_srv_new(ssl_srv_conf *conf, net_chan *chan);

// Debug callback for mbedtls_ssl_conf_dbg: logs "file:line: text" at debug level. No
// configuration installs it.
void my_debug(void *ctx, int level, const char *file, int line, const char *text);
