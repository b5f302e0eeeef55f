// Expanding one argument template, as the command runner does for every
// argument of every action.
#include <string_view>

#include <benchmark/benchmark.h>

#include "enforce/template.h"

namespace {

using corvane::enforce::expand_template;
using corvane::enforce::TemplateValues;

// Filled once, before the benchmarks run, so the loop times the expansion alone and not the
// building of these strings.
const TemplateValues k_values{{"ip", "203.0.113.77"}, {"jail", "nginx-http-auth"}};

void bm_expand_template(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    auto expanded = expand_template(text, k_values);
    benchmark::DoNotOptimize(expanded);
  }
  state.SetItemsProcessed(state.iterations());
}

// With no brace in it, this text expands to itself. It gives the base cost against which the cases
// with placeholders can be read.
BENCHMARK_CAPTURE(bm_expand_template, literal, std::string_view("banip"));
BENCHMARK_CAPTURE(bm_expand_template, placeholder, std::string_view("{ip}"));
BENCHMARK_CAPTURE(bm_expand_template, embedded, std::string_view("--ip={ip}"));
BENCHMARK_CAPTURE(bm_expand_template, formatted, std::string_view("{jail:*^24.8s}"));
BENCHMARK_CAPTURE(bm_expand_template, braces, std::string_view("{{{jail}}}"));

} // namespace
