#include "vk/hardware/overrides.hpp"

#include "vk/sync/poisonable_mutex.hpp"

namespace vk::hardware {
namespace {

template <class T>
struct OverrideSlot {
  PoisonableMutex<std::shared_ptr<T>> backend;

  std::shared_ptr<T> get() {
    auto guard = backend.lock();
    if (backend.poisoned()) return nullptr;
    return *guard;
  }
  void clear() {
    auto guard = backend.lock();
    if (backend.poisoned()) return;  // left as it is
    guard->reset();
  }
  void set(std::shared_ptr<T> value) { *backend.lock() = std::move(value); }
};

// Created on first use, whichever thread comes first; never destroyed.
OverrideSlot<SealingBackend>& seal_slot() {
  static auto* slot = new OverrideSlot<SealingBackend>;
  return *slot;
}
OverrideSlot<TpmBackend>& counter_slot() {
  static auto* slot = new OverrideSlot<TpmBackend>;
  return *slot;
}

}  // namespace

std::shared_ptr<SealingBackend> get_seal_backend_override() {
  return seal_slot().get();
}
std::shared_ptr<TpmBackend> get_counter_backend_override() {
  return counter_slot().get();
}

void reset_hardware_globals() {
  seal_slot().clear();
  counter_slot().clear();
}

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
void install_seal_backend_override(std::shared_ptr<SealingBackend> backend) {
  seal_slot().set(std::move(backend));
}
void install_counter_backend_override(std::shared_ptr<TpmBackend> backend) {
  counter_slot().set(std::move(backend));
}
}  // namespace testing
#endif

}  // namespace vk::hardware
