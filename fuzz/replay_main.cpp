// Replays the inputs of a fuzzing corpus through a harness, for builds without libFuzzer.
//
// Arguments are files or directories (every regular file below them, in name order). The
// harness signals a fault by trapping or through the sanitizers; the replayer itself fails
// for a path that does not exist and when it found no input at all, so a missing corpus does
// not pass unnoticed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void replay(const std::filesystem::path &p, size_t *count) {
    std::ifstream f(p, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)),
                                  std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    ++*count;
}

}  // namespace

int main(int argc, char **argv) {
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (!std::filesystem::exists(arg)) {
            fprintf(stderr, "%s: no such file or directory\n", argv[i]);
            return 1;
        }
        if (!std::filesystem::is_directory(arg)) {
            replay(arg, &count);
            continue;
        }
        std::vector<std::filesystem::path> files;
        for (const auto &e : std::filesystem::recursive_directory_iterator(arg)) {
            if (e.is_regular_file()) files.push_back(e.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto &f : files) replay(f, &count);
    }
    printf("replayed %zu inputs\n", count);
    return count > 0 ? 0 : 1;
}
