// Reading an address or network from the command line of ban and unban.
#include <string_view>

#include <benchmark/benchmark.h>

#include "net/ip_prefix.h"

namespace {

// The parsed result goes to DoNotOptimize whether it holds a prefix or an error, so the compiler
// cannot drop the call as unused.
void bm_parse_ip_prefix(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    auto prefix = corvane::net::parse_ip_prefix(text);
    benchmark::DoNotOptimize(prefix);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(bm_parse_ip_prefix, v4, std::string_view("203.0.113.77"));
BENCHMARK_CAPTURE(bm_parse_ip_prefix, v4_network, std::string_view("198.51.100.0/24"));
BENCHMARK_CAPTURE(bm_parse_ip_prefix, v6, std::string_view("2001:db8:85a3::8a2e:370:7334"));
BENCHMARK_CAPTURE(bm_parse_ip_prefix, v6_network, std::string_view("2001:db8::/32"));
BENCHMARK_CAPTURE(bm_parse_ip_prefix, v4_mapped, std::string_view("::ffff:192.0.2.1"));
// 256 is one more than an octet can hold, so this case times the refusal and its error message,
// not a parsed value.
BENCHMARK_CAPTURE(bm_parse_ip_prefix, invalid, std::string_view("192.0.2.256"));

} // namespace
