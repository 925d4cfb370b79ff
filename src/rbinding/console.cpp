// The console stream and the hooks as the R package defines them: text goes to R's console,
// a failing exit code becomes an R error, and interrupts come from R's own interrupt state.
#include <R_ext/Print.h>
#include <Rcpp.h>

#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

#include "console.h"

namespace {

// R's API may only be called from R's main thread. The library is loaded on that thread, so
// the thread that constructs this buffer is the one allowed to print; text written from any
// other thread is held back and printed by the next write or flush on the main thread.
class RConsoleBuffer : public std::streambuf {
 public:
  RConsoleBuffer() : mainThread_(std::this_thread::get_id()) {}

  bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!onMainThread()) {
      std::lock_guard<std::mutex> lock(pendingMutex_);
      pending_.append(s, static_cast<size_t>(n));
      return n;
    }
    printPending();
    print(s, n);
    return n;
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

  int sync() override {
    if (onMainThread()) {
      printPending();
      R_FlushConsole();
    }
    return 0;
  }

 private:
  // The text is passed as data, never as a format, and NUL bytes are skipped rather than
  // ending the text early.
  static void print(const char* s, std::streamsize n) {
    std::streamsize start = 0;
    while (start < n) {
      std::streamsize end = start;
      while (end < n && s[end] != '\0' && end - start < (1 << 30)) {
        end++;
      }
      if (end > start) {
        Rprintf("%.*s", static_cast<int>(end - start), s + start);
      }
      start = (end < n && s[end] == '\0') ? end + 1 : end;
    }
  }

  void printPending() {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(pendingMutex_);
      text.swap(pending_);
    }
    if (!text.empty()) {
      print(text.data(), static_cast<std::streamsize>(text.size()));
    }
  }

  std::thread::id mainThread_;
  std::mutex pendingMutex_;
  std::string pending_;
};

RConsoleBuffer consoleBuffer;

void checkInterruptAtTopLevel(void*) { R_CheckUserInterrupt(); }

}  // namespace

namespace velmora {

std::ostream Rcout(&consoleBuffer);

void exit_velmora(int code) {
  if (code == 0) {
    return;
  }
  Rcpp::stop("Failure in velmorar. Exit code: " + std::to_string(code));
}

bool interruptRequested() {
  if (!consoleBuffer.onMainThread()) {
    return false;
  }
  // Under a top-level context R's interrupt check cannot jump over the engine's frames; it
  // only reports that the user asked to stop.
  return R_ToplevelExec(checkInterruptAtTopLevel, nullptr) == FALSE;
}

}  // namespace velmora
