// Parse + validate + canonical write of a definition, the work every command
// does before anything else, next to the floor it stands on: libyaml reading
// the same text into events and nothing more.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <string>

#include "config/config.h"

namespace {

using boxwarden::config::Parse;

// The definition most benchmarks start from. withGrants cuts it at the line "  filesystem:", so
// that key must stay spelled and indented exactly so. Everything above it (metadata, image, agent)
// is shared by both inputs.
const std::string kTypical = R"(apiVersion: boxwarden/v1
kind: Sandbox
metadata:
  name: demo
spec:
  image: boxwarden/agent-claude-code:latest
  agent:
    command: [claude, --dangerously-skip-permissions]
    workdir: /work
    env:
      set:
        LANG: C.UTF-8
        TZ: Europe/Berlin
      secrets: [ANTHROPIC_API_KEY]
  filesystem:
    grants:
      - hostPath: /home/user/project
        mountPath: /work
      - hostPath: /home/user/.cache/pip
        mountPath: /cache/pip
        mode: ro
        log: metadata
  network:
    default: deny
    grants:
      - host: api.anthropic.com
        ports: [443]
      - host: "*.pypi.org"
        ports: [443]
      - host: registry.npmjs.org
        ports: [443, 80]
  limits:
    cpu: 2
    memory: 4Gi
)";

// The typical definition with `grants` network grants (and a tenth as many folders).
std::string withGrants(int grants) {
    // Keeps the text up to the filesystem section and drops the typical folders, network and
    // limits, which the lines below rebuild at scale.
    std::string text = kTypical.substr(0, kTypical.find("  filesystem:"));
    text += "  filesystem:\n    grants:\n";
    // One folder grant per ten network grants, each of two lines: 1000 gives 100 folders.
    for (int i = 0; i < grants / 10; ++i) {
        text += "      - hostPath: /srv/data/" + std::to_string(i) + "\n        mountPath: /data/" +
                std::to_string(i) + "\n";
    }
    text += "  network:\n    default: deny\n    grants:\n";
    // Each network grant adds two lines, so 1000 grants add 2000 lines.
    for (int i = 0; i < grants; ++i) {
        text +=
            "      - host: host" + std::to_string(i) + ".example.com\n        ports: [443, 8443]\n";
    }
    // Written in flow style with a quoted cpu, unlike the block form of kTypical, so the large
    // input also goes through that path.
    text += "  limits: {cpu: \"2\", memory: 4Gi}\n";
    return text;
}

// Any nonzero argument selects the large text. It is built once on first call, which happens
// before the timed loop.
const std::string& input(int grants) {
    static const std::string large = withGrants(1000);
    return grants == 0 ? kTypical : large;
}

void ParseValidateWrite(benchmark::State& state) {
    const std::string& text = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The input never changes between iterations, so a failure is reported once and the loop
        // is left.
        auto parsed = Parse(text);
        if (!parsed) {
            state.SkipWithError(parsed.error().message().c_str());
            break;
        }
        // DoNotOptimize keeps the canonical text from being discarded as unused.
        auto yaml = parsed->YAML();
        benchmark::DoNotOptimize(yaml);
    }
    // Throughput is measured over the same bytes as LibyamlEventsOnly, so the two rows compare
    // directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void LibyamlEventsOnly(benchmark::State& state) {
    const std::string& text = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The parser is made and freed inside the loop, so each iteration includes its setup and
        // teardown.
        yaml_parser_t parser;
        yaml_parser_initialize(&parser);
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        yaml_event_t event;
        bool done = false;
        // The loop stops at stream end or when yaml_parser_parse returns 0 on an error. Each event
        // received is deleted to free it.
        while (!done && yaml_parser_parse(&parser, &event)) {
            done = event.type == YAML_STREAM_END_EVENT;
            yaml_event_delete(&event);
        }
        yaml_parser_delete(&parser);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Argument: 0 for the typical definition, 1000 for a thousand network grants.
BENCHMARK(ParseValidateWrite)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(LibyamlEventsOnly)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
