/*
 * Each guard claims an entry in a fixed global table, and a SIGBUS handler looks the faulting
 * address up there. On a match it maps a zero page over the fault and flags the entry, which the
 * guard later reports; other faults go to the handler saved at installation. The first guard with
 * a nonzero size installs the handler, which then stays in place.
 */
#include "util/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace flowsieve {
namespace {

// Slots are claimed and released under a mutex but read by the signal
// handler without locking: it only loads atomics.
struct Slot {
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> damaged{false};
};

constexpr int kSlots = 256;
Slot g_slots[kSlots];
std::mutex g_claim;
struct sigaction g_previous;
std::once_flag g_installed;

void pass_on(int sig, siginfo_t* info, void* context) {
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) g_previous.sa_sigaction(sig, info, context);
    return;
  }
  // The two special values are not callable, so both take the default action below; ignoring the
  // fault would only repeat it.
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // Default action: let the faulting access happen again without us.
  signal(sig, SIG_DFL);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Slot& slot : g_slots) {
    uintptr_t start = slot.start.load(std::memory_order_acquire);
    if (start == 0 || address < start || address >= slot.end.load(std::memory_order_acquire)) {
      continue;
    }
    uintptr_t page_size = uintptr_t(sysconf(_SC_PAGESIZE));
    // Clearing the low bits finds the page start: with 4096-byte pages, 0x12345 becomes 0x12000.
    void* page = reinterpret_cast<void*>(address & ~(page_size - 1));
    if (mmap(page, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      slot.damaged.store(true, std::memory_order_release);
      return;  // the access is retried and reads zeros
    }
    break;
  }
  pass_on(sig, info, context);
}

void install_handler() {
  struct sigaction action = {};
  action.sa_sigaction = on_sigbus;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace

MappingGuard::MappingGuard(const void* start, size_t size) {
  if (size == 0) return;
  std::call_once(g_installed, install_handler);
  std::lock_guard lock(g_claim);
  for (int i = 0; i < kSlots; ++i) {
    if (g_slots[i].start.load(std::memory_order_relaxed) != 0) continue;
    uintptr_t begin = reinterpret_cast<uintptr_t>(start);
    g_slots[i].damaged.store(false, std::memory_order_relaxed);
    // The end goes in before the start, because a nonzero start is what makes the handler consider
    // the slot.
    g_slots[i].end.store(begin + size, std::memory_order_release);
    g_slots[i].start.store(begin, std::memory_order_release);
    slot_ = i;
    return;
  }
}

MappingGuard::~MappingGuard() {
  if (slot_ < 0) return;
  std::lock_guard lock(g_claim);
  // Zeroing the start frees the slot; the damaged flag stays until the next claim clears it.
  g_slots[slot_].start.store(0, std::memory_order_release);
  g_slots[slot_].end.store(0, std::memory_order_release);
}

bool MappingGuard::damaged() const {
  return slot_ >= 0 && g_slots[slot_].damaged.load(std::memory_order_acquire);
}

}  // namespace flowsieve
