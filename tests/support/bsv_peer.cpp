// Peers of the "bsv" datagrams: the Python decoder and the Python UDP receiver.
#include "support/bsv_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/peer_run.h"
#include "support/run_cmd.h"
#include "support/str_peer.h"

namespace jt_test {
namespace {

const std::string k_python = "/usr/bin/python3";

std::string support_file(const std::string &name) {
    return std::string(JT_SOURCE_DIR) + "/tests/support/" + name;
}

// Keeps only lines ended by a newline: "a\nb" gives just "a", since "b" may still be growing in a
// file another process is writing.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;  // a line still being written
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

}  // namespace

// Writes one "key TAB hex datagram" line per row to a scratch file and feeds it to the decoder on
// its standard input. Each output line becomes one map of name=value items.
std::vector<BsvFields> bsv_decode(const std::vector<BsvKeyed> &rows) {
    ScratchDir dir;
    std::string input;
    for (const BsvKeyed &r : rows) input += r.key_hex + "\t" + to_hex(r.datagram) + "\n";
    write_file(dir / "in", input);
    std::string out;
    const std::string cmd =
        k_python + " '" + support_file("bsv_decode.py") + "' < '" + dir / "in" + "'";
    // EXPECT rather than ASSERT, so the output is still parsed and its line count still checked.
    EXPECT_EQ(run_cmd(cmd, &out), 0) << out;
    std::vector<BsvFields> decoded;
    for (const std::string &line : lines_of(out)) {
        BsvFields fields;
        // Looping while pos <= size reaches the item after the last tab: for "a=1\tb=2", the first
        // pass takes "a=1" and moves pos to 4, the second takes "b=2" and moves pos to 8, which
        // ends the loop. Items without '=' are skipped.
        for (size_t pos = 0; pos <= line.size();) {
            size_t tab = line.find('\t', pos);
            if (tab == std::string::npos) tab = line.size();
            const std::string item = line.substr(pos, tab - pos);
            const size_t eq = item.find('=');
            if (eq != std::string::npos) fields[item.substr(0, eq)] = item.substr(eq + 1);
            pos = tab + 1;
        }
        fields["line"] = line;
        decoded.push_back(fields);
    }
    EXPECT_EQ(decoded.size(), rows.size()) << out;
    return decoded;
}

PyUdpReceiver::PyUdpReceiver() {
    proc_ = std::make_unique<PeerProcess>(
        k_python, std::vector<std::string>{support_file("udp_recv.py"), dir_ / "port"},
        dir_ / "out");
    // The receiver writes its port to a file; this polls that file every 10 ms, up to 1000 times,
    // about ten seconds in all.
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
        std::ifstream in(dir_ / "port");
        int port = 0;
        if (in >> port)
            port_ = static_cast<uint16_t>(port);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) throw std::runtime_error("udp_recv.py did not start");
}

// Rereads the whole output file on each pass and decodes every complete hex line. It may return
// fewer than n datagrams once the deadline passes.
std::vector<std::string> PyUdpReceiver::wait(size_t n, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<std::string> got;
    for (;;) {
        std::ifstream in(dir_ / "out");
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        got.clear();
        for (const std::string &hex : lines_of(text)) got.push_back(from_hex(hex));
        if (got.size() >= n || std::chrono::steady_clock::now() >= end) return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace jt_test
