// Fuzzing harness of ini texts and the files that ride on them. The input is an ini text,
// optionally followed by a NUL and three texts apart by NUL bytes: a section, a key and a
// value. Files live in memory.
//
// Configuration, proxy and project files are outside input. No text may crash the parser or
// its writer; beyond that:
// - a loaded text that saves (ini_write) reloads to the same entries and saves to the same
//   text: a save never drops or changes an entry it loaded;
// - an entry that ini_section_writable, ini_key_writable and ini_value_writable accept saves
//   and reloads as it was set;
// - the text as a proxy file: every section loads or is refused, never with a cut text;
// - a write-cache project made for the section and key as source and cache names reads back
//   with those names, or is not written.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "fuzz_mem_file.h"
#include "libconf/conf.h"
#include "libconf/ini/iniparser.h"
#include "libjti/libjti.h"
#include "libnet/proxy_conf.h"
#include "libpal/basic/c_ptr.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "libpal/vfile/jtile.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

using entry_map = std::map<std::string, std::string>;

entry_map entries(const dictionary *d) {
    entry_map out;
    for (int64_t i = 0; i < d->size; ++i) {
        if (d->key[i] != nullptr) out[d->key[i]] = d->val[i] != nullptr ? d->val[i] : "\x01sec";
    }
    return out;
}

// The written form of d in a memory file; false when ini_write refuses it.
bool save(const dictionary *d, std::string *text) {
    const std::string path = fuzz_mem_put("saved.ini", nullptr, 0);
    jtile *f = jtopen(path.c_str(), "wb");
    check(f != nullptr);
    const int r = ini_write(d, f);
    check(jtclose(f) == 0);
    const fuzz_mem::bytes *b = fuzz_mem_get(path);
    text->assign(b->begin(), b->end());
    return r == 0;
}

// Saves d; when the save succeeds, the text reloads to the same entries and the same text.
void check_reload(const dictionary *d) {
    std::string text;
    if (!save(d, &text)) return;
    c_ptr<dictionary, dictionary_free> again(ini_load_str(text.c_str()));
    check(again != nullptr && entries(again.get()) == entries(d));
    std::string twice;
    check(save(again.get(), &twice) && twice == text);
}

void check_set(dictionary *d, const char *section, const char *key, const char *val) {
    if (!ini_section_writable(section) || !ini_key_writable(key) || !ini_value_writable(val))
        return;
    const std::string full = std::string(section) + '\t' + key;
    // Keys are looked up cut to the key limit: a longer one cannot be read back by its name.
    if (full.size() >= INI_LINE_SIZE) return;
    std::string text;
    // An entry of the input that cannot be saved refuses every later save as well.
    if (!save(d, &text)) return;
    check(dictionary_set(d, section, nullptr) == 0 && dictionary_set(d, full.c_str(), val) == 0);
    check(save(d, &text));
    c_ptr<dictionary, dictionary_free> again(ini_load_str(text.c_str()));
    check(again != nullptr && entries(again.get()) == entries(d));
}

// Every section of the text as a proxy: loaded whole, or refused.
void check_proxies(const char *text) {
    const std::string path =
        fuzz_mem_put("jt_proxy.ini", reinterpret_cast<const uint8_t *>(text), strlen(text));
    c_ptr<conf_handle, conf_unload> h(conf_load(path.c_str()));
    if (!h) return;
    c_ptr<str_vector, str_vector_free> names(conf_list_sections(h.get()));
    h.reset();
    if (!names) return;
    for (int i = 0; i < names->top && i < 8; ++i) {
        proxy_conf p{};
        pl_error err{};
        std::string url(STR_URL_BUF_SIZE, '\0');
        if (conf_proxy_load(path.c_str(), names->items[i], &p, url.data(), &err) != 0) continue;
        check(p.id >= PROXY_HTTP && p.id <= PROXY_SOCKS5);
        check(strnlen(p.ip, sizeof(p.ip)) < sizeof(p.ip));
        check(strnlen(p.user, sizeof(p.user)) < sizeof(p.user));
        check(strnlen(p.pwd, sizeof(p.pwd)) < sizeof(p.pwd));
    }
}

void check_project(const char *raw, const char *cache) {
    const std::string proj = fuzz_mem_put("p.jti", nullptr, 0);
    fuzz_mem_drop(proj);
    if (jti_create_wcache_proj(proj.c_str(), raw, cache, nullptr) != 0) return;
    const fuzz_mem::bytes *b = fuzz_mem_get(proj);
    check(b != nullptr);
    const std::string text(b->begin(), b->end());
    c_ptr<conf_handle, conf_unload> h(conf_load_str(text.c_str(), CONF_TYPE_INI));
    check(h != nullptr);
    check(strcmp(conf_get_str(h.get(), "base", "type", ""), JTI_TYPE_WFILE) == 0);
    check(strcmp(conf_get_str(h.get(), JTI_TYPE_WFILE, "raw_file", ""), raw) == 0);
    const char *stored = conf_get_str(h.get(), JTI_TYPE_WFILE, "cache_file", "");
    // A cache in the project's own directory is named by its file name alone.
    const size_t n = strlen(stored);
    check(strcmp(stored, cache) == 0 ||
          (n < strlen(cache) && strcmp(cache + strlen(cache) - n, stored) == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    input.append(4, '\0');
    const char *text = input.c_str();
    const char *section = text + strlen(text) + 1;
    const char *key = section + strlen(section) + 1;
    const char *val = key + strlen(key) + 1;
    // The first use installs the memory files and silences the logger.
    fuzz_mem_put("start", nullptr, 0);
    c_ptr<dictionary, dictionary_free> d(ini_load_str(text));
    if (d) {
        check_reload(d.get());
        check_set(d.get(), section, key, val);
    }
    check_proxies(text);
    if (section[0] != '\0') check_project(section, key);
    return 0;
}
