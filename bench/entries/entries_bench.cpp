// Listing and searching 2,000 session-store entries, against the bare opening of the same sealed
// secrets in the same run. Targets: the list at most 4x, the search at most 5x the bare opening
// (compare the rows of one run: the machine's load moves all three alike). The list and search
// rows run the command bodies whole, answer writing included.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "vault/vault_commands.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/crypto/crypto.hpp"

namespace {

using namespace vk::app;
using vk::auth::SecretText;

constexpr int kEntries = 2000;

class DiscardResponder : public CommandResponder {
 protected:
  void deliver(bool, nlohmann::ordered_json) override {}
  void deliver_text(std::string) override {}
};

vk::auth::StegoEntryV1 make_entry(int i) {
  vk::auth::StegoEntryV1 e;
  const std::string n = std::to_string(i);
  e.id = SecretText("00000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n);
  e.name = SecretText("Account " + n);
  e.entry_type = SecretText("login");
  e.username = SecretText("user" + n + "@example.org");
  e.password = SecretText("Pw-" + n + "-x7Q!vLm2#kR9");
  e.url = SecretText("https://site" + n + ".example.com/login");
  e.category = SecretText(i % 7 == 0 ? "Work" : "login");
  e.notes = SecretText(i % 10 == 0 ? "recovery codes: findme " + n : "plain notes for " + n);
  e.tags.push_back(SecretText("tag" + std::to_string(i % 5)));
  e.tags.push_back(SecretText("folder:Folder " + std::to_string(i % 3)));
  e.custom_fields.push_back({SecretText("PIN"), SecretText(std::to_string(1000 + i)), true,
                             vk::auth::CustomFieldKind::password});
  e.created_at = SecretText("2026-01-01T00:00:00+00:00");
  e.updated_at = SecretText("2026-01-02T00:00:00+00:00");
  return e;
}

struct Fixture {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  Fixture() {
    const std::vector<std::uint8_t> ark(32, 0x42);
    (void)state->is_unlocked.with([](bool& v) { v = true; });
    store_unlocked_ark(*state, vk::memory::copy_secret_from_slice(ark));
    vk::auth::StegoEntryList entries;
    for (int i = 0; i < kEntries; ++i) entries.push_back(make_entry(i));
    auto store = build_session_entry_store(ark, std::move(entries));
    if (!store) std::abort();
    (void)state->session_entry_store.with([&](auto& s) { s = std::move(*store); });
    (void)password_strength_label("warm-up");  // the process-wide estimator
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BareOpen(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) {
    (void)f.state->session_entry_store.with([&](auto& store) {
      for (const auto& entry : store->entries) {
        std::string aad(kSessionStoreEntryAadPrefix);
        aad += entry.id.view();
        auto plain = vk::crypto::xchacha20poly1305_open(
            store->key.bytes(), entry.sealed_secrets,
            {reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()});
        benchmark::DoNotOptimize(plain);
      }
    });
  }
}

template <void (*Body)(CommandContext&)>
void run_body(benchmark::State& st, nlohmann::json args) {
  auto& f = fixture();
  for (auto _ : st) {
    auto responder = std::make_shared<DiscardResponder>();
    CommandContext ctx{"bench", Args("bench", args), f.state, nullptr, responder};
    Body(ctx);
  }
}

void BM_GetEntries(benchmark::State& st) {
  run_body<&get_entries_command>(st, nlohmann::json::object());
}

void BM_SearchEntries(benchmark::State& st) {
  run_body<&search_entries_command>(st, {{"query", "findme"}});
}

}  // namespace

BENCHMARK(BM_BareOpen)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_GetEntries)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SearchEntries)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();
