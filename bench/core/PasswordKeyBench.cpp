// Time of one unattended-password key derivation (PBKDF2-HMAC-SHA-256, 200,000 rounds).
#include "core/KestrowCrypto.h"

#include <benchmark/benchmark.h>

static void PasswordKey(benchmark::State& state)
{
    const QString password = QStringLiteral("correct horse battery staple");
    // Drawn once outside the loop, so only the derivation is timed. DoNotOptimize then keeps the
    // compiler from dropping a key nobody uses.
    const QByteArray salt = kestrow::crypto::random(16);
    for (auto _ : state)
        benchmark::DoNotOptimize(kestrow::crypto::passwordKey(password, salt));
    state.SetLabel("per derivation");
}
BENCHMARK(PasswordKey)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
