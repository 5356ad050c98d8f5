// Catalogue ingestion by the application manager through the real system daemon:
//   CatalogueIngestion/N   the time per entry of UpdateApplicationInfoList with N user
//                          applications (catalogue entry, window sizes, start link, desktop
//                          entry), as "ns_per_entry";
//   its baseline           in the same run and process, the three daemon round trips each
//                          entry makes (start link, start link path, desktop entry save) made
//                          directly through a daemon client, as "roundtrips_ns_per_entry";
//                          the ratio of the two is "vs_roundtrips", which the summary repeats
//                          (no goal is set for it).
// It runs in the sandbox (tests/sandbox/vesk-sandbox CatalogueIngestion_bench [options]) as
// <dir>/Vesk beside Vesk_init, with the system daemon started from itself
// (tests/desktop/support/AsVeskProgram.h); its logger is connected as the desktop service's is.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchReport.h"
#include "daemon/IVeskDaemonService.h"
#include "desktop/apps/ApplicationManager.h"
#include "desktop/apps/DesktopEntry.h"
#include "log/Log.h"
#include "tests/desktop/support/AsVeskProgram.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<Vesk::ApplicationInfo> Catalogue(int64_t count) {
    std::vector<Vesk::ApplicationInfo> list;
    for (int64_t i = 0; i < count; ++i) {
        std::string package = "org.vesk.bench" + std::to_string(i);
        list.push_back({package, package + ".MainActivity", "Bench " + std::to_string(i),
                        "/var/lib/vesk-sandbox/home/icons/" + package + ".png", "1.0", false});
    }
    return list;
}

double Ns(Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
}

void CatalogueIngestion(benchmark::State& state) {
    Vesk::ApplicationManager manager;
    Vesk::IVeskDaemonService daemon("bench");
    if (manager.Init(5) != 0 || daemon.Connect(5) != 0) {
        state.SkipWithError("the system daemon does not answer");
        return;
    }
    std::vector<Vesk::ApplicationInfo> list = Catalogue(state.range(0));
    Clock::duration ingestion{};
    Clock::duration roundTrips{};
    for (auto _ : state) {
        auto start = Clock::now();
        manager.UpdateApplicationInfoList(list);
        ingestion += Clock::now() - start;

        state.PauseTiming();
        start = Clock::now();
        for (const Vesk::ApplicationInfo& info : list) {
            daemon.GenStartLink(info.packageName);
            std::string link = daemon.GetStartLinkPath(info.packageName);
            daemon.SaveDesktop(info.packageName, Vesk::DesktopEntryText(info, link));
        }
        roundTrips += Clock::now() - start;
        state.ResumeTiming();
    }
    double entries = static_cast<double>(state.iterations() * state.range(0));
    state.counters["ns_per_entry"] = Ns(ingestion) / entries;
    state.counters["roundtrips_ns_per_entry"] = Ns(roundTrips) / entries;
    state.counters["vs_roundtrips"] = Ns(ingestion) / Ns(roundTrips);
}
BENCHMARK(CatalogueIngestion)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return Vesk::test::AsVeskProgramMain(argc, argv, [](int count, char** args) {
        Vesk::Logger::Instance().Connect();
        benchmark::Initialize(&count, args);
        Vesk::bench::SummaryReporter reporter;
        for (const char* entries : {"100", "1000", "10000"}) {
            reporter.Add(std::string("ingestion of ") + entries + " / its round trips",
                         std::string("CatalogueIngestion/") + entries, "vs_roundtrips");
        }
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        return 0;
    });
}
