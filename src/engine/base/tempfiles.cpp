/*
 * Keeps paths in a fixed static table whose slots move from free through filling to listed, so a
 * signal handler can walk it without locks or allocation and unlink what is listed.
 */
#include "base/tempfiles.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace velmora {

namespace {

constexpr int kSlots = 64;
constexpr size_t kPathBytes = 4096;

enum SlotState : int { kFree = 0, kFilling = 1, kListed = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  char path[kPathBytes];
};

Slot slots[kSlots];

void unlinkAllAndEnd(int sig) {
  TemporaryFileList::unlinkAll();
  signal(sig, SIG_DFL);
  // Blocked until this handler returns, then delivered with the default action.
  raise(sig);
}

}  // namespace

int TemporaryFileList::add(const std::string& path) {
  // Leaves room for the terminating NUL: 4095 characters fit, 4096 do not.
  if (path.size() >= kPathBytes) {
    return -1;
  }
  for (int i = 0; i < kSlots; i++) {
    int expected = kFree;
    // The exchange claims the slot for one thread; until kListed is stored, unlinkAll skips the
    // half-copied path.
    if (slots[i].state.compare_exchange_strong(expected, kFilling)) {
      std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
      slots[i].state.store(kListed);
      return i;
    }
  }
  return -1;
}

void TemporaryFileList::remove(int slot) {
  if (slot >= 0 && slot < kSlots) {
    slots[slot].state.store(kFree);
  }
}

void TemporaryFileList::unlinkAll() {
  for (Slot& slot : slots) {
    if (slot.state.load() == kListed) {
      ::unlink(slot.path);
    }
  }
}

void TemporaryFileList::unlinkAllOnSignals() {
  struct sigaction action {};
  action.sa_handler = unlinkAllAndEnd;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    // An ignored signal, as under nohup, stays ignored.
    if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace velmora
