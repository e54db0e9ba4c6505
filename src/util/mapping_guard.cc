#include "util/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

namespace flowsieve {

// Slots are claimed and released under a mutex but read by the signal
// handler without locking: it only loads atomics.
struct MappingGuard::Slot {
  std::atomic<uintptr_t> start{0};  // 0: free
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> damaged{false};
};

namespace {

// The slots live in chunks on a list that only grows: a chunk, once linked,
// stays for the life of the process.
struct Chunk {
  static constexpr size_t kSlots = 256;
  MappingGuard::Slot slots[kSlots];
  std::atomic<Chunk*> next{nullptr};
};

Chunk g_first;
std::mutex g_claim;  // guards claiming and releasing slots, and growing the list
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

MappingGuard::Slot* slot_holding(uintptr_t address) {
  for (Chunk* chunk = &g_first; chunk; chunk = chunk->next.load(std::memory_order_acquire)) {
    for (MappingGuard::Slot& slot : chunk->slots) {
      uintptr_t start = slot.start.load(std::memory_order_acquire);
      if (start != 0 && address >= start && address < slot.end.load(std::memory_order_acquire)) {
        return &slot;
      }
    }
  }
  return nullptr;
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (MappingGuard::Slot* slot = slot_holding(address)) {
    uintptr_t page_size = uintptr_t(sysconf(_SC_PAGESIZE));
    void* page = reinterpret_cast<void*>(address & ~(page_size - 1));
    if (mmap(page, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      slot->damaged.store(true, std::memory_order_release);
      return;  // the access is retried and reads zeros
    }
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

// A free slot, from a new chunk if every one is taken; nullptr when no chunk
// can be had. REQUIRES: g_claim held.
MappingGuard::Slot* free_slot() {
  Chunk* last = &g_first;
  for (Chunk* chunk = &g_first; chunk; chunk = chunk->next.load(std::memory_order_relaxed)) {
    for (MappingGuard::Slot& slot : chunk->slots) {
      if (slot.start.load(std::memory_order_relaxed) == 0) return &slot;
    }
    last = chunk;
  }
  Chunk* grown = new (std::nothrow) Chunk;
  if (!grown) return nullptr;
  last->next.store(grown, std::memory_order_release);
  return &grown->slots[0];
}

}  // namespace

std::unique_ptr<MappingGuard> MappingGuard::guard(const void* start, size_t size) {
  std::call_once(g_installed, install_handler);
  std::lock_guard lock(g_claim);
  Slot* slot = free_slot();
  if (!slot) return nullptr;
  std::unique_ptr<MappingGuard> guard(new (std::nothrow) MappingGuard(slot));
  if (!guard) return nullptr;
  uintptr_t begin = reinterpret_cast<uintptr_t>(start);
  slot->damaged.store(false, std::memory_order_relaxed);
  slot->end.store(begin + size, std::memory_order_release);
  slot->start.store(begin, std::memory_order_release);
  return guard;
}

MappingGuard::~MappingGuard() {
  std::lock_guard lock(g_claim);
  slot_->start.store(0, std::memory_order_release);
  slot_->end.store(0, std::memory_order_release);
}

bool MappingGuard::damaged() const { return slot_->damaged.load(std::memory_order_acquire); }

}  // namespace flowsieve
