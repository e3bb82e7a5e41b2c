// Received "bsv" datagrams: the check of the datagram, then every field of its payload and of
// the record it wraps, read through the schema getters.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libbsv/bsv_net.h"
#include "libbsv/bsv_value.h"
#include "liblog/liblog.h"

namespace {

// Reads every field of a record of the given type; returns the wrapped record's type and
// where it starts when the record is a host header.
void read_all(int type, const uint8_t *rec, size_t len, int *inner_type, const uint8_t **inner) {
    bsv_value *v = bsv_type_open_value(type);
    if (v == nullptr) return;
    uint64_t sum = 0;
    for (int i = 0; i < bsv_value_get_count(v); ++i) {
        bsv_typed t{};
        if (bsv_value_get_typed(v, rec, len, bsv_value_get_name(v, i), &t) != 0) continue;
        if (t.type == VALUE_TYPE_STRING) {
            sum += strlen(bsv_value_get_str(v, rec, len, i));
        } else {
            sum += bsv_value_get_u64(v, rec, len, i) + bsv_value_get(v, rec, len, i);
        }
    }
    const int type_id = bsv_value_find(v, "type_id");
    const int data = bsv_value_find(v, "data");
    bsv_typed t{};
    if (type_id >= 0 && data >= 0 && bsv_value_get_typed(v, rec, len, "type_id", &t) == 0) {
        *inner_type = static_cast<int>(t.u64);
        if (bsv_value_get_typed(v, rec, len, "data", &t) == 0)
            *inner = reinterpret_cast<const uint8_t *>(t.str);
    }
    bsv_value_exit(v);
    // Keeps the reads from being optimised away.
    volatile uint64_t sink = sum;
    (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        // Refusals are logged; the fuzzer wants none of it on its console.
        log2_ioctl(nullptr, LOG2_IOC_CONSOLE, reinterpret_cast<void *>(intptr_t{0}), 0);
        log2_set_level(nullptr, 0);
        return true;
    }();
    (void)quiet;
    if (size > 0xffff) return 0;
    // An exact copy, so that a read past the datagram is a read past the allocation.
    std::vector<uint8_t> d(data, data + size);
    const int type = bsv_parse_net_type(d.data(), static_cast<int>(d.size()));
    if (type < 0) return 0;
    const size_t payload_len = d.size() - 8 - ((d[3] & BSV_NET_F_CRC) ? 1 : 0);
    std::vector<uint8_t> payload(d.begin() + 8, d.begin() + 8 + payload_len);
    int inner_type = 0;
    const uint8_t *inner = nullptr;
    read_all(type, payload.data(), payload.size(), &inner_type, &inner);
    if (inner != nullptr) {
        const size_t inner_len = payload.size() - static_cast<size_t>(inner - payload.data());
        int unused = 0;
        const uint8_t *none = nullptr;
        read_all(inner_type, inner, inner_len, &unused, &none);
    }
    return 0;
}
