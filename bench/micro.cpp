// SPDX-License-Identifier: MIT
// shred_micro - in-process microbenchmarks of the library's hot paths, each
// beside the bare operation it should cost no more than:
//   shred_fill_random, 64 KiB         vs getrandom() of 64 KiB (and the raw
//                                        system call, to show what a C
//                                        library serving getrandom from the
//                                        vDSO gains)
//   shred_fill_pattern_buffer, triple vs memset of 64 KiB
//   shred_progress on the last of 128 finished jobs (the scan of the table
//                                        that every progress report makes)
// Prints Google Benchmark's console output on stderr and, at the end, a
// markdown table of medians on stdout. Takes Google Benchmark's flags; the
// 128 empty victims go to $SHRED_BENCH_DIR, else $TMPDIR, else /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "shred.h"

namespace {

constexpr size_t kBlock = SHRED_BUFFER_SIZE;

alignas(4096) uint8_t g_block[kBlock];

void fill_with_getrandom(uint8_t *buffer, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        ssize_t got = getrandom(buffer + filled, length - filled, 0);
        if (got > 0) filled += static_cast<size_t>(got);
    }
}

void fill_with_syscall(uint8_t *buffer, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        long got = syscall(SYS_getrandom, buffer + filled, length - filled, 0);
        if (got > 0) filled += static_cast<size_t>(got);
    }
}

void BM_shred_fill_random(benchmark::State &state) {
    for (auto _ : state) {
        shred_fill_random(g_block, kBlock);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_getrandom(benchmark::State &state) {
    for (auto _ : state) {
        fill_with_getrandom(g_block, kBlock);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_getrandom_syscall(benchmark::State &state) {
    for (auto _ : state) {
        fill_with_syscall(g_block, kBlock);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_shred_fill_pattern_triple(benchmark::State &state) {
    const shred_pattern triple = {SHRED_PATTERN_TRIPLE, 0, {0x92, 0x49, 0x24}};
    for (auto _ : state) {
        shred_fill_pattern_buffer(&triple, g_block, kBlock);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_memset(benchmark::State &state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(g_block);
        memset(g_block, 0x92, kBlock);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

// 128 finished jobs in the table, set up once: the last one's identifier
// sits in the last slot, so every lookup scans the whole table.
struct full_table {
    std::string dir;
    int32_t last_id = -1;
};

full_table g_table;

full_table &finished_jobs() {
    full_table &table = g_table;
    if (table.last_id > 0) return table;
    const char *root = getenv("SHRED_BENCH_DIR");
    if (root == nullptr || root[0] == '\0') root = getenv("TMPDIR");
    if (root == nullptr || root[0] == '\0') root = "/tmp";
    std::string pattern = std::string(root) + "/shred_micro.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return table;
    table.dir = name.data();

    shred_async_init();
    std::vector<int32_t> ids;
    for (int k = 0; k < SHRED_MAX_JOBS; ++k) {
        std::string path = table.dir + "/victim" + std::to_string(k);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
        ids.push_back(shred_file_async(path.c_str(), SHRED_METHOD_QUICK));
    }
    const struct timespec pause = {0, 1000000};
    for (int32_t id : ids)
        while (id > 0 && shred_is_complete(id) == SHRED_JOB_RUNNING) nanosleep(&pause, nullptr);
    table.last_id = ids.back();
    return table;
}

void BM_shred_progress_last_of_128(benchmark::State &state) {
    const full_table &table = finished_jobs();
    if (table.last_id <= 0) {
        state.SkipWithError("could not set up 128 finished jobs");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(shred_progress(table.last_id));
}

BENCHMARK(BM_shred_fill_random)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_getrandom)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_getrandom_syscall)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_shred_fill_pattern_triple)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_memset)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_shred_progress_last_of_128)->Unit(benchmark::kNanosecond);

// Console output as usual (on stderr), plus the median of every benchmark
// (or its single run without repetitions) for the markdown table.
class median_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            std::string name = run.run_name.function_name;
            if (median || medians_.count(name) == 0) medians_[name] = nanoseconds(run);
        }
    }

    void print_table() const {
        printf("| microbenchmark (64 KiB buffer) | median ns | GB/s | ratio |\n");
        printf("|---|---:|---:|---|\n");
        row("shred_fill_random", "BM_shred_fill_random", "BM_getrandom", "getrandom()");
        row("getrandom() (C library)", "BM_getrandom", nullptr, nullptr);
        row("getrandom system call", "BM_getrandom_syscall", "BM_getrandom", "getrandom()");
        row("shred_fill_pattern_buffer, triple", "BM_shred_fill_pattern_triple", "BM_memset",
            "memset");
        row("memset", "BM_memset", nullptr, nullptr);
        auto progress = medians_.find("BM_shred_progress_last_of_128");
        if (progress != medians_.end())
            printf("| shred_progress, last of 128 finished jobs | %.1f | | per call |\n",
                   progress->second);
    }

private:
    static double nanoseconds(const Run &run) {
        double scale = 1.0;
        switch (run.time_unit) {
            case benchmark::kSecond: scale = 1e9; break;
            case benchmark::kMillisecond: scale = 1e6; break;
            case benchmark::kMicrosecond: scale = 1e3; break;
            default: break;
        }
        return run.GetAdjustedRealTime() * scale;
    }

    void row(const char *label, const char *name, const char *base, const char *base_label) const {
        auto it = medians_.find(name);
        if (it == medians_.end()) return;
        double ns = it->second;
        printf("| %s | %.0f | %.2f |", label, ns, static_cast<double>(kBlock) / ns);
        auto reference = base != nullptr ? medians_.find(base) : medians_.end();
        if (reference != medians_.end())
            printf(" %.2f x %s |\n", ns / reference->second, base_label);
        else
            printf(" |\n");
    }

    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    median_reporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.print_table();

    shred_cleanup();
    if (!g_table.dir.empty()) rmdir(g_table.dir.c_str());
    return 0;
}
