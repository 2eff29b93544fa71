// Reading and compact writing of a ~20 MB conversation-like document by vey's
// JSON value and by nlohmann-json, in the same run. Throughput is document
// bytes per second (the same byte count for both libraries); the summary's
// figure per library is parse and write combined: bytes / (parse time + write
// time). Parse times exclude destroying the parsed value. MB = 10^6 bytes
// (Google Benchmark's own column counts 2^20).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace {

using vey::Json;

// A lower bound: whole conversations are added until it is reached, so the document ends up
// slightly larger.
constexpr std::size_t kTargetBytes = 20'000'000;

// Makes varied but repeatable data: all randomness comes from rng_ with its fixed seed, so the
// same build produces the same document on each run. Adding, removing or reordering a draw changes
// everything generated after it.
class Generator {
 public:
  Json conversation(int index) {
    Json messages = Json::array();
    int turns = pick(2, 12);
    for (int t = 0; t < turns; ++t) {
      messages.push_back(user_message());
      messages.push_back(assistant_message());
      if (chance(0.5)) messages.push_back(tool_message());
    }
    // The values cover the different number forms a parser meets: integers, negative integers,
    // fractions, exponents, and one integer too large for 64 bits. created_at moves by 37.25 per
    // conversation, so index 2 gives 1712345752.5.
    return Json::object({
        {"id", "conv-" + std::to_string(index)},
        {"created_at", 1712345678.0 + index * 37.25},
        {"model", chance(0.5) ? "large-model-2" : "small-model-1"},
        {"messages", std::move(messages)},
        {"usage", Json::object({{"input_tokens", pick(10, 200000)},
                                {"output_tokens", pick(1, 8000)},
                                {"cost", pick(1, 100000) / 1e6},
                                {"cache_ratio", real()}})},
        {"metadata", Json::object({{"tags", Json::array({word(), word()})},
                                   {"trace", Json::bigint("1234567890123456789012345")},
                                   {"offset", -pick(0, 1 << 30)},
                                   {"scale", 6.02214076e23},
                                   {"tiny", 1.5e-9},
                                   {"archived", chance(0.1)},
                                   {"parent", nullptr}})},
    });
  }

 private:
  Json user_message() { return Json::object({{"role", "user"}, {"content", text(40, 600)}}); }

  Json assistant_message() {
    Json content = Json::array({Json::object({{"type", "text"}, {"text", text(100, 2500)}})});
    // About 60 percent of the assistant messages carry one to three tool calls after their text;
    // the others have the text alone.
    int calls = chance(0.6) ? pick(1, 3) : 0;
    for (int c = 0; c < calls; ++c) {
      content.push_back(Json::object({
          {"type", "tool_use"},
          {"id", "call_" + std::to_string(pick(100000, 999999))},
          {"name", chance(0.5) ? "search_documents" : "run_query"},
          {"input", Json::object({
                        {"query", text(10, 80)},
                        {"limit", pick(1, 50)},
                        {"threshold", real()},
                        {"filters", Json::object({{"tags", Json::array({word(), word(), word()})},
                                                  {"since", 1.7e9 + pick(0, 1000000)},
                                                  {"exact", chance(0.5)},
                                                  {"range", Json::array({-pick(0, 100), pick(0, 100), real()})},
                                                  {"nested", Json::object({{"depth", Json::array({1, 2, Json::object({{"x", nullptr}})})}})}})},
                    })},
      }));
    }
    return Json::object({{"role", "assistant"}, {"content", std::move(content)}});
  }

  // The call id is drawn afresh and does not refer to a call in an earlier message. The rows text
  // ends in a comma and is never parsed as JSON itself; it only has to be a string whose quotes,
  // tabs, line breaks and backslashes need escaping.
  Json tool_message() {
    // Tool output is often JSON or code quoted in a string: many escapes.
    std::string out = "{\"rows\": [";
    int rows = pick(1, 12);
    for (int r = 0; r < rows; ++r) {
      out += "{\"name\": \"" + word() + "\", \"value\": " + std::to_string(pick(0, 99999)) + "},\n\t";
    }
    out += "], \"path\": \"C:\\\\data\\\\" + word() + "\"}";
    return Json::object({{"role", "tool"},
                         {"tool_call_id", "call_" + std::to_string(pick(100000, 999999))},
                         {"content", out + text(0, 300)}});
  }

  // The length is in bytes, not characters, and is a minimum: whole words are appended until it is
  // reached, so no multi-byte character is cut in half. A drawn length of 0 gives an empty string.
  std::string text(int min_len, int max_len) {
    std::size_t len = static_cast<std::size_t>(pick(min_len, max_len));
    std::string s;
    while (s.size() < len) {
      s += word();
      double r = real();
      // One draw is compared with rising limits: 2 percent give a blank line, 1 percent a tab, 2
      // percent a full stop, 2 percent a comma, and the remaining 93 percent a space.
      s += r < 0.02 ? "\n\n" : r < 0.03 ? "\t" : r < 0.05 ? ". " : r < 0.07 ? ", " : " ";
    }
    return s;
  }

  std::string word() {
    static const char* const kWords[] = {
        "the", "model", "returns", "a", "structured", "answer", "with", "tool", "calls", "and",
        "context", "window", "tokens", "function", "\"quoted\"", "path\\to\\file", "café", "naïve",
        "日本語", "Привет", "😀", "über", "données", "résumé", "x=1;", "{json}", "[list]", "size",
        "retrieval", "workflow", "approval", "memory", "agent", "stream", "provider", "latency"};
    // pick() includes both of its ends, hence the size less one.
    return kWords[pick(0, static_cast<int>(std::size(kWords)) - 1)];
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  double real() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  bool chance(double p) { return real() < p; }

  std::mt19937 rng_{42};
};

std::string make_document() {
  Generator gen;
  Json conversations = Json::array();
  std::size_t bytes = 0;
  for (int i = 0; bytes < kTargetBytes; ++i) {
    Json c = gen.conversation(i);
    // The extra byte stands for the comma between array elements. The short wrapper around the
    // list is not counted.
    bytes += c.dump().size() + 1;
    conversations.push_back(std::move(c));
  }
  return Json::object({{"version", 3}, {"conversations", std::move(conversations)}}).dump();
}

// Built on the first call and kept for the whole run. main() makes that call before the benchmarks
// start, so generating the text is not measured.
const std::string& document() {
  static const std::string text = make_document();
  return text;
}

// Counts the size of the document for reading and for writing alike, whatever number of bytes a
// library really writes, so that the figures share one base.
void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void vey_parse(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = Json::parse(document());
    if (!parsed) state.SkipWithError(parsed.error().c_str());
    // The value is moved into a block of its own so that its destructor runs while the clock
    // stands still. Left to the end of the loop body, it would be counted as parsing time.
    state.PauseTiming();
    { Json dead = std::move(*parsed); }
    state.ResumeTiming();
  }
  finish(state);
}

void vey_write(benchmark::State& state) {
  // Parsed once outside the loop, so only the writing is timed. Freeing the written string falls
  // inside the measured time, here as in nlohmann_write.
  const Json value = Json::parse(document()).value();
  for (auto _ : state) {
    std::string text = value.dump();
    benchmark::DoNotOptimize(text.data());
  }
  finish(state);
}

void nlohmann_parse(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json parsed = nlohmann::json::parse(document());
    state.PauseTiming();
    { nlohmann::json dead = std::move(parsed); }
    state.ResumeTiming();
  }
  finish(state);
}

void nlohmann_write(benchmark::State& state) {
  const nlohmann::json value = nlohmann::json::parse(document());
  for (auto _ : state) {
    std::string text = value.dump();
    benchmark::DoNotOptimize(text.data());
  }
  finish(state);
}

// Console output as usual, and each benchmark's throughput kept for the summary.
class Recorder : public benchmark::ConsoleReporter {
 public:
  // Plain output: no terminal codes around the summary lines.
  Recorder() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Leaves out averages and other aggregates, failed runs and runs without iterations, which
      // would divide by zero.
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      // The accumulated time covers all iterations: 10 s for 100 of them is 0.1 s each, which for
      // 20 MB is 200 MB/s. The key is the plain registered name, without the suffix that real-time
      // runs show in the console, and a repeated run replaces the earlier figure.
      double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      mb_per_s_[run.run_name.function_name] = static_cast<double>(document().size()) / seconds / 1e6;
    }
  }
  // Gives 0 for a benchmark that left no result, for example when a command-line filter excluded
  // it. The summary treats 0 as missing.
  double mb_per_s(const std::string& name) const {
    auto it = mb_per_s_.find(name);
    return it == mb_per_s_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> mb_per_s_;
};

// Time per byte adds up, speeds do not: 300 MB/s for parsing and 600 MB/s for writing combine to 1
// / (1/300 + 1/600) = 200 MB/s. If either is missing the result is 0.
double combined(double parse, double write) { return parse > 0 && write > 0 ? 1 / (1 / parse + 1 / write) : 0; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string& text = document();
  // Both libraries must read the document, and vey must write it back unchanged.
  if (Json::parse(text).value().dump() != text || nlohmann::json::parse(text).is_discarded()) {
    std::fprintf(stderr, "json benchmark: document does not round-trip\n");
    return 1;
  }
  std::printf("document: %.1f MB\n", static_cast<double>(text.size()) / 1e6);

  using Body = void (*)(benchmark::State&);
  // The names are also the keys by which the summary below looks up its figures, so both places
  // must agree.
  const std::pair<const char*, Body> benchmarks[] = {{"vey_parse", vey_parse},
                                                     {"nlohmann_parse", nlohmann_parse},
                                                     {"vey_write", vey_write},
                                                     {"nlohmann_write", nlohmann_write}};
  for (auto [name, body] : benchmarks) {
    // Real time makes the library choose its iteration count by the wall clock, the same time that
    // Recorder reads.
    benchmark::RegisterBenchmark(name, body)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  // The figures exist only after RunSpecifiedBenchmarks has passed its results to the recorder.
  double vp = recorder.mb_per_s("vey_parse"), np = recorder.mb_per_s("nlohmann_parse");
  double vw = recorder.mb_per_s("vey_write"), nw = recorder.mb_per_s("nlohmann_write");
  double v = combined(vp, vw), n = combined(np, nw);
  // A ratio above 1 means that vey is faster; 0 is printed when there is no nlohmann figure to
  // divide by.
  std::printf("parse: vey %.1f MB/s | nlohmann %.1f MB/s | ratio %.2f\n", vp, np, np > 0 ? vp / np : 0);
  std::printf("write: vey %.1f MB/s | nlohmann %.1f MB/s | ratio %.2f\n", vw, nw, nw > 0 ? vw / nw : 0);
  std::printf("(summary: parse and write combined, document bytes / (parse time + write time))\n");
  std::printf("json: vey %.1f MB/s | nlohmann %.1f MB/s | ratio %.2f\n", v, n, n > 0 ? v / n : 0);
  return 0;
}
