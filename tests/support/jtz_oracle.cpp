// Asks the independent JTZ reader and writer (tests/support/jtz_oracle.py) about images.
#include "support/jtz_oracle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "support/file_fixture.h"
#include "support/str_peer.h"

namespace jt_test {

// The script run_python_lines is asked to run.
constexpr char kOracle[] = "jtz_oracle.py";

// A missing key fails the test but returns -1 so the caller can go on; a value that is not a
// number makes stoll throw.
int64_t JtzOracleImage::num(const std::string &key) const {
    auto it = fields.find(key);
    if (it == fields.end()) {
        ADD_FAILURE() << "the oracle gave no " << key;
        return -1;
    }
    return std::stoll(it->second);
}

void jtz_oracle_write(const std::vector<JtzOracleWrite> &images) {
    std::vector<std::string> requests;
    for (const auto &im : images) {
        // The data goes through a side file named img.src, removed once the oracle has answered.
        write_file(im.img + ".src", im.data);
        // Fields are tab-separated: the verb, image, source, block length, "be" or "le", pack
        // method, header length and acceleration.
        std::string r = "write\t" + im.img + "\t" + im.img + ".src\t" +
                        std::to_string(im.block_len) + "\t" + (im.big_endian ? "be" : "le") + "\t" +
                        std::to_string(im.pack_type);
        r += "\t" + std::to_string(im.head_file_len) + "\t" + std::to_string(im.acceleration);
        requests.push_back(r);
    }
    // One python run for the whole list; answers[i] belongs to requests[i].
    const auto answers = run_python_lines(kOracle, requests);
    for (size_t i = 0; i < images.size(); i++) {
        // The source file is removed whatever the answer, and EXPECT lets the rest of the images
        // still be checked.
        remove((images[i].img + ".src").c_str());
        EXPECT_EQ(answers[i], "ok") << images[i].img;
    }
}

namespace {

// Shared by read and digest; a digest request names no output file, so no bytes are fetched or
// removed.
std::vector<JtzOracleImage> oracle_check(const std::vector<std::string> &imgs, bool digest) {
    std::vector<std::string> requests;
    for (const auto &img : imgs)
        requests.push_back(digest ? "digest\t" + img : "read\t" + img + "\t" + img + ".out");
    const auto answers = run_python_lines(kOracle, requests);
    std::vector<JtzOracleImage> result(imgs.size());
    for (size_t i = 0; i < imgs.size(); i++) {
        JtzOracleImage &r = result[i];
        const std::string &a = answers[i];
        // An answer starting with "ok" is a success, and the rest splits on whitespace into
        // key=value pairs: "ok block_len=4096 records=3" gives two fields; items without '=' are
        // dropped.
        if (a.rfind("ok", 0) == 0) {
            r.ok = true;
            std::istringstream items(a.substr(2));
            for (std::string item; items >> item;) {
                const size_t eq = item.find('=');
                if (eq != std::string::npos) r.fields[item.substr(0, eq)] = item.substr(eq + 1);
            }
            if (!digest) r.data = read_file(imgs[i] + ".out");
        } else {
            // A refusal keeps the whole answer line as its reason.
            r.error = a;
        }
        // In read mode the .out file is removed whether or not the image was accepted.
        if (!digest) remove((imgs[i] + ".out").c_str());
    }
    return result;
}

}  // namespace

std::vector<JtzOracleImage> jtz_oracle_read(const std::vector<std::string> &imgs) {
    return oracle_check(imgs, false);
}

std::vector<JtzOracleImage> jtz_oracle_digest(const std::vector<std::string> &imgs) {
    return oracle_check(imgs, true);
}

std::vector<std::string> jtz_oracle_pack(const std::vector<std::string> &pieces, int pack_type) {
    // The process id keeps the temporary names of test processes running side by side apart.
    const std::string base = ::testing::TempDir() + "/jtz_pack_" + std::to_string(getpid());
    std::vector<std::string> requests;
    for (size_t i = 0; i < pieces.size(); i++) {
        const std::string in = base + "_" + std::to_string(i);
        write_file(in, pieces[i]);
        requests.push_back("pack\t" + in + "\t" + in + ".z\t" + std::to_string(pack_type));
    }
    const auto answers = run_python_lines(kOracle, requests);
    std::vector<std::string> packed;
    for (size_t i = 0; i < pieces.size(); i++) {
        const std::string in = base + "_" + std::to_string(i);
        EXPECT_EQ(answers[i], "ok");
        // A piece that failed to pack leaves an empty string, so the result stays aligned with the
        // pieces.
        packed.push_back(answers[i] == "ok" ? read_file(in + ".z") : "");
        remove(in.c_str());
        remove((in + ".z").c_str());
    }
    return packed;
}

JtzOracleImage jtz_oracle_read(const std::string &img) {
    // A list of one, sent through the same single python run.
    return jtz_oracle_read(std::vector<std::string>{img})[0];
}

}  // namespace jt_test
