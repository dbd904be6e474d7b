// The simulation kernel alone, with the recorder hooks left doing nothing: how much of a
// back-test is the loop itself. Built and run by bench_backtest.py:
//   simulation_kernel <dir> <dates> <instruments> <weight rows> <fee> <tax> <limit> <repeats>
// <dir> holds price.bin, index.bin, weights.bin, pos_index.bin (native float64/int64).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "simulation.hpp"

namespace {

// Reads exactly count values of T from a raw file in native byte order. A missing file, or one
// shorter than count * sizeof(T) bytes, ends the process with status 1, so callers index the whole
// vector without checks. Extra trailing bytes are ignored.
template <class T>
std::vector<T> read_file(const std::string& path, std::size_t count) {
    std::vector<T> values(count);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(T)));
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: %s dir dates instruments weight_rows fee tax limit repeats\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // atol gives 0 for text that is not a number, so a bad size yields empty arrays rather than an
    // error.
    const long dates = std::atol(argv[2]), instruments = std::atol(argv[3]), rows = std::atol(argv[4]);
    const auto price = read_file<double>(dir + "/price.bin", dates * instruments);
    const auto index = read_file<std::int64_t>(dir + "/index.bin", dates);
    const auto weights = read_file<double>(dir + "/weights.bin", rows * instruments);
    const auto pos_index = read_file<std::int64_t>(dir + "/pos_index.bin", rows);

    using velqor::kernels::make_matrix_view;
    using velqor::kernels::make_vector_view;
    const long price_shape[] = {dates, instruments}, weight_shape[] = {rows, instruments};
    // Strides are in bytes for 8-byte elements: with 500 instruments, one price or weight row lies
    // 4000 bytes after the previous one.
    const long row_major[] = {instruments * 8, 8}, contiguous[] = {8};
    velqor::kernels::MarketArrays market;
    market.price_values = make_matrix_view<double>(price.data(), price_shape, row_major);
    market.price_index = make_vector_view<std::int64_t>(index.data(), &dates, contiguous);
    market.pos_values = make_matrix_view<double>(weights.data(), weight_shape, row_major);
    market.pos_index = make_vector_view<std::int64_t>(pos_index.data(), &rows, contiguous);
    // Rebalance dates are the position dates themselves.
    market.resample = market.pos_index;
    std::map<int, int> pos2price;
    // Identity map: weight column c is priced by price column c, as if every label matched.
    for (int c = 0; c < instruments; ++c) pos2price[c] = c;
    const velqor::kernels::RecorderHooks hooks;  // no recorder: every hook does nothing
    velqor::kernels::SimulationSettings settings;
    settings.costs.fee_ratio = std::atof(argv[5]);
    settings.costs.tax_ratio = std::atof(argv[6]);
    settings.position_limit = std::atof(argv[7]);

    std::vector<double> creturn(static_cast<std::size_t>(dates));
    std::vector<double> times;
    // Each repeat builds and prepares a fresh Simulation, so one timing covers setup as well as
    // the run.
    for (int r = 0; r < std::atoi(argv[8]); ++r) {
        const auto start = std::chrono::steady_clock::now();
        velqor::kernels::Simulation simulation(market, settings, pos2price, hooks);
        simulation.prepare();
        simulation.run(creturn.data());
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Once sorted, times[size / 2] is the median, the upper one for an even count (index 2 of 4).
    // It is printed with the last curve value, so two runs can also be compared for equal results.
    std::sort(times.begin(), times.end());
    std::printf("%.9f %.17g\n", times[times.size() / 2], creturn.back());
    return 0;
}
