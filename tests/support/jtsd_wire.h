// Messages of the remote file server's protocol built by hand, byte by byte, without the
// library's encoder (so that a mistake in it cannot hide in both sides of a test), and a
// scripted peer that reads one request at a time and answers with the bytes a test gives.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/net_peer.h"

namespace jt_test::wire {

std::string be16(uint16_t v);
std::string be32(uint32_t v);
std::string be64(uint64_t v);
// Big-endian values read from the start of the bytes.
uint32_t get_be32(std::string_view b);
uint64_t get_be64(std::string_view b);

// One attribute: header word (named flag when named), for a named one the 16-bit name length,
// the name, NUL and zero padding to (n + 6) & ~3, then the payload and zero padding to 4.
// raw_len overrides the length field (the bytes stay as built) for hostile cases.
std::string attr(int type, std::string_view name, std::string_view payload, bool named = true,
                 int64_t raw_len = -1);
std::string i32(std::string_view name, uint32_t v);               // type 6
std::string i64(std::string_view name, uint64_t v);               // type 5
std::string str(std::string_view name, std::string_view text);    // type 4, NUL added
std::string data(std::string_view name, std::string_view bytes);  // type 3

// A whole message: "JT", the protocol byte, the command byte, the root header word (table,
// raw length 4 + body length, or root_len when given) and the body.
std::string frame(uint8_t cmd, std::string_view body, uint8_t proto = 1, int64_t root_len = -1);
// A reply body starting with "errno" and "errno_str".
std::string reply_body(uint32_t eno, std::string_view text, std::string_view more = {});

// A request as the peer received it.
struct Request {
    uint8_t proto = 0;
    uint8_t cmd = 0;
    uint32_t root = 0;  // the root header word
    std::string body;   // the root payload as sent, padding included
    std::string bytes;  // the whole frame
};

// What the scripted peer does after one request.
struct Step {
    enum After { Next, Close, Hold };
    std::string answer;  // written as it is (may be empty, short or malformed)
    After after = Next;
};

// A loopback peer that, for every connection, reads one request per step, writes the step's
// answer, then goes on (Next), closes the connection (Close) or waits until the client goes
// (Hold). After the last step it holds. A request whose head is cut short ends the connection.
class ScriptServer {
  public:
    explicit ScriptServer(std::vector<Step> steps);
    uint16_t port() const { return peer_.port(); }
    // The requests received so far, over all connections.
    std::vector<Request> requests();

  private:
    void serve(ScriptPeer &peer, int fd);

    std::vector<Step> steps_;
    std::mutex mu_;
    std::vector<Request> requests_;
    ScriptPeer peer_;  // last: its thread starts once the rest is ready
};

// Reads one request frame from a blocking descriptor; false when the head is cut short.
bool read_request(ScriptPeer &peer, int fd, Request *out);

}  // namespace jt_test::wire
