// Logger throughput: lines dropped by the level test and lines written, per second; the cost of
// the structured-record layer with no consumer, lines to a record reader with and without a
// filter, and lines into a text and a pcap log file.
//
// After the runs it prints the rate of debug lines (console at "err") with the record layer
// installed and nothing consuming records, as a ratio to the rate without the layer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_reader.h"
#include "liblog/liblog.h"
#include "liblog/logfile.h"

namespace {

void *as_value(intptr_t v) {
    return reinterpret_cast<void *>(v);
}

// A context set up as the command runs it: level "dbg", console at "err", default line format.
log2_ctx *command_ctx() {
    log2_ctx *c = log2_ctx_new();
    log2_set_level(c, LOG2_DBG);
    log2_ioctl(c, LOG2_IOC_CONSOLE_LEVEL_STR, const_cast<char *>("err"), 0);
    return c;
}

// Debug lines as the copy engine writes them.
void log_lines(benchmark::State &state, log2_ctx *c) {
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(log2_printf(c, LOG2_DBG, "bench", __FILE__, __LINE__, __func__,
                                             "block %lu at %lu", static_cast<unsigned long>(n),
                                             static_cast<unsigned long>(n * 4096)));
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LineDroppedByLevel(benchmark::State &state) {
    log2_ctx *c = command_ctx();
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(log2_printf(c, LOG2_VERB, "bench", __FILE__, __LINE__, __func__,
                                             "block %lu at %lu", static_cast<unsigned long>(n),
                                             static_cast<unsigned long>(n * 4096)));
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    log2_exit(c);
}
BENCHMARK(BM_LineDroppedByLevel);

// A debug line: built, kept in the recent lines, not printed (console at "err"). Argument 1
// installs the structured-record layer, which has no consumer here. The repetitions of both
// forms run interleaved, so that a change of the machine's load hits both alike.
void BM_LineWrittenBelowConsole(benchmark::State &state) {
    log2_set_record_sink(nullptr);
    if (state.range(0) == 1) bsv_record_sink_init();
    log2_ctx *c = command_ctx();
    log_lines(state, c);
    log2_exit(c);
    log2_set_record_sink(nullptr);
}
BENCHMARK(BM_LineWrittenBelowConsole)->Arg(0)->Arg(1)->Repetitions(5);
BENCHMARK(BM_LineWrittenBelowConsole)->Arg(0)->Threads(4);

// The same with every line format piece and the errno text.
void BM_LineWrittenAllPieces(benchmark::State &state) {
    log2_ctx *c = command_ctx();
    log2_ioctl(c, LOG2_IOC_FLAGS, as_value(0xff), 0);
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(log2_printf(c, LOG2_DBG | LOG2_F_ERRNO, "bench", __FILE__,
                                             __LINE__, __func__,
                                             "block %lu: ", static_cast<unsigned long>(n)));
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    log2_exit(c);
}
BENCHMARK(BM_LineWrittenAllPieces);

// Debug lines into a log file under /tmp: a text file, or a capture of records (".pcap"),
// both with the default cap of 2 MiB.
void BM_LineToLogFile(benchmark::State &state, const char *ext) {
    log_file_sink_init();
    bsv_record_sink_init();
    const std::string path = "/tmp/jtdd_log_bench_" + std::to_string(getpid()) + ext;
    log2_ctx *c = command_ctx();
    if (log2_set_file(c, path.c_str()) != 0) state.SkipWithError("log file did not open");
    log_lines(state, c);
    log2_exit(c);
    unlink(path.c_str());
    log2_set_record_sink(nullptr);
    log2_register_sink(LOG2_SINK_FILE, nullptr);
}
BENCHMARK_CAPTURE(BM_LineToLogFile, text, ".log");
BENCHMARK_CAPTURE(BM_LineToLogFile, pcap, ".pcap");

// Debug lines with one reader of the log channel: argument 0 receives every record, 1 has the
// filter "level <= 3", which drops them all. The reader never reads: its ring drops the oldest.
void BM_LineToReader(benchmark::State &state) {
    bsv_record_sink_init();
    bsv_reg_log();
    bsv_reader *r = bsv_reader_open("log?bsv_rbuf_size=64k", nullptr);
    char err[BSV_ERR_SIZE];
    if (r == nullptr || (state.range(0) == 1 && bsv_reader_set_filter(r, "level <= 3", err) != 0))
        state.SkipWithError("reader did not open");
    log2_ctx *c = command_ctx();
    log_lines(state, c);
    log2_exit(c);
    bsv_reader_close(r);
    log2_set_record_sink(nullptr);
}
BENCHMARK(BM_LineToReader)->Arg(0)->Arg(1);

// Keeps the median rates to print the ratio after the table.
class RateReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            const auto it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            rates_[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double rate(const std::string &prefix) const {
        for (const auto &[name, value] : rates_)
            if (name.rfind(prefix, 0) == 0) return value;
        return 0;
    }

  private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double without = reporter.rate("BM_LineWrittenBelowConsole/0/repeats:5_median");
    const double with = reporter.rate("BM_LineWrittenBelowConsole/1/repeats:5_median");
    if (without > 0 && with > 0) {
        printf(
            "\ndbg lines/s, console at err: %.0f without the record layer, %.0f with it and "
            "no consumer: ratio %.3f (wanted >= 0.9)\n",
            without, with, with / without);
    }
    const double all = reporter.rate("BM_LineToReader/0");
    const double filtered = reporter.rate("BM_LineToReader/1");
    if (all > 0 && filtered > 0)
        printf("dbg lines/s with a reader: %.0f taking all, %.0f filtering all out\n", all,
               filtered);
    const double text = reporter.rate("BM_LineToLogFile/text");
    const double pcap = reporter.rate("BM_LineToLogFile/pcap");
    if (text > 0 && pcap > 0)
        printf("dbg lines/s into a log file: text %.0f, pcap %.0f\n", text, pcap);
    benchmark::Shutdown();
    return 0;
}
