// Asks the independent JTZ reader and writer (tests/support/jtz_oracle.py) to write or check
// images; each call runs python3 once for a whole list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace jt_test {

// An image for the oracle to write: data cut into blocks of block_len, in the given byte
// order, packed with method 0 (stored) or 1 (LZ4 at the given acceleration). head_file_len >= 0
// goes into the header in place of the true length.
struct JtzOracleWrite {
    std::string img;
    std::string data;
    uint32_t block_len;
    bool big_endian = false;
    int pack_type = 1;
    int64_t head_file_len = -1;
    int acceleration = 17;
};

// What the oracle found in an image: ok, or the reason it refused it; the header fields and
// record facts by name (magic, pack_type, block_len, file_len, records, zlens, complete,
// fast17, guid, stride, sha256, trailer and side when the image has them, ...) and the
// image's logical bytes. The oracle refuses an image whose trailer or side file holds an
// entry that is not the record of its index point.
struct JtzOracleImage {
    bool ok = false;
    std::string error;
    std::map<std::string, std::string> fields;
    std::string data;
    int64_t num(const std::string &key) const;
};

// Each call fails the calling test when python3 or the oracle cannot run.
// Writes the images; one the oracle refuses to write fails the test.
void jtz_oracle_write(const std::vector<JtzOracleWrite> &images);
// Checks the images; a refused one comes back with ok false and the reason.
std::vector<JtzOracleImage> jtz_oracle_read(const std::vector<std::string> &imgs);
JtzOracleImage jtz_oracle_read(const std::string &img);
// As jtz_oracle_read without the bytes (data stays empty; sha256 names them): for images of
// gigabytes.
std::vector<JtzOracleImage> jtz_oracle_digest(const std::vector<std::string> &imgs);
// Each piece packed as one block with method 0 or 1 (LZ4 fast mode, acceleration 17).
std::vector<std::string> jtz_oracle_pack(const std::vector<std::string> &pieces, int pack_type);

}  // namespace jt_test
