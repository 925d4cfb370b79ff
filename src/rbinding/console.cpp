// The console stream and the hooks as the R package defines them: text goes to R's console,
// a failing exit code becomes an R error, and interrupts come from R's own interrupt state.
#include <R_ext/Print.h>
#include <Rcpp.h>

#include <exception>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

#include "base/console.h"
#include "rconsole.h"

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
    if (redirected_) {
      route(s, static_cast<size_t>(n));
    } else {
      print(s, n);
    }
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
      if (redirected_) {
        if (routeKind_ == ConsoleRoute::live) {
          showLive(segment_);
        }
      } else {
        R_FlushConsole();
      }
    }
    return 0;
  }

 public:
  void redirect(ConsoleRoute route) {
    printPending();
    redirected_ = true;
    routeKind_ = route;
    segment_.clear();
    lastSegment_.clear();
    shown_.clear();
    held_.clear();
    jump_ = nullptr;
  }

  // Ends the redirection; returns the held jump, if any. `send` says whether what is left is
  // sent first.
  std::exception_ptr restore(bool send) {
    if (send) {
      printPending();
      endLine();
    } else {
      std::lock_guard<std::mutex> lock(pendingMutex_);
      pending_.clear();
    }
    redirected_ = false;
    std::exception_ptr jump = jump_;
    jump_ = nullptr;
    return jump;
  }

  bool jumpHeld() const { return jump_ != nullptr; }
  bool redirected() const { return redirected_; }
  std::string held() const { return held_; }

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
      if (redirected_) {
        route(text.data(), text.size());
      } else {
        print(text.data(), static_cast<std::streamsize>(text.size()));
      }
    }
  }

  // Splits redirected text into lines. A carriage return starts the line again, as on a
  // terminal: only what follows the last one counts, and a line that is only being redrawn
  // is sent when it ends.
  void route(const char* s, size_t n) {
    if (routeKind_ == ConsoleRoute::held) {
      held_.append(s, n);
      return;
    }
    for (size_t i = 0; i < n; i++) {
      const char c = s[i];
      if (c == '\n') {
        endLine();
      } else if (c == '\r') {
        if (!segment_.empty()) {
          if (routeKind_ == ConsoleRoute::live) {
            showLive(segment_);
          }
          lastSegment_.swap(segment_);
          segment_.clear();
        }
      } else if (c != '\0') {
        segment_.push_back(c);
      }
    }
  }

  void endLine() {
    const std::string& line = segment_.empty() ? lastSegment_ : segment_;
    if (!line.empty()) {
      if (shown_.empty()) {
        emit(line, true);
      } else {
        // Overwrites the live line entirely, also where it was longer.
        std::string text = "\r" + line;
        if (shown_.size() > line.size()) {
          text.append(shown_.size() - line.size(), ' ');
        }
        emit(text, true);
      }
    }
    segment_.clear();
    lastSegment_.clear();
    shown_.clear();
  }

  void showLive(const std::string& line) {
    if (line.empty() || line == shown_) {
      return;
    }
    std::string text = "\r" + line;
    if (shown_.size() > line.size()) {
      text.append(shown_.size() - line.size(), ' ');
    }
    shown_ = line;
    emit(text, false);
  }

  // One R message. Once R code run for a message has jumped, nothing more is sent: the jump
  // is held for ConsoleRedirect::finish() and the engine is stopped at its next poll.
  void emit(const std::string& text, bool newline) {
    if (jump_) {
      return;
    }
    try {
      Rcpp::unwindProtect([&]() -> SEXP {
        SEXP string = PROTECT(
            Rf_ScalarString(Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), CE_UTF8)));
        SEXP append = PROTECT(Rf_ScalarLogical(newline ? TRUE : FALSE));
        SEXP call = PROTECT(Rf_lang3(Rf_install("message"), string, append));
        SET_TAG(CDDR(call), Rf_install("appendLF"));
        Rf_eval(call, R_BaseEnv);
        UNPROTECT(3);
        return R_NilValue;
      });
    } catch (...) {
      jump_ = std::current_exception();
    }
  }

  std::thread::id mainThread_;
  std::mutex pendingMutex_;
  std::string pending_;

  // Redirection state; touched on the main thread only.
  bool redirected_ = false;
  ConsoleRoute routeKind_ = ConsoleRoute::lines;
  std::string segment_;      // the line being written, since the last carriage return
  std::string lastSegment_;  // the line as it read before the last carriage return
  std::string shown_;        // the live line as last shown
  std::string held_;
  std::exception_ptr jump_;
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
  if (consoleBuffer.jumpHeld()) {
    return true;
  }
  return takePendingInterrupt();
}

}  // namespace velmora

// Under a top-level context R's interrupt check cannot jump over the caller's frames; it only
// reports that the user asked to stop.
bool takePendingInterrupt() { return R_ToplevelExec(checkInterruptAtTopLevel, nullptr) == FALSE; }

ConsoleRedirect::ConsoleRedirect(ConsoleRoute route) {
  velmora::Rcout.flush();
  consoleBuffer.redirect(route);
}

namespace {
bool redirectActive() { return consoleBuffer.redirected(); }
}  // namespace

ConsoleRedirect::~ConsoleRedirect() {
  // Reached without finish() only while an exception travels: no R code runs now, and a held
  // jump is dropped in favour of that exception.
  if (redirectActive()) {
    consoleBuffer.restore(false);
  }
}

void ConsoleRedirect::finish() {
  velmora::Rcout.flush();
  std::exception_ptr jump = consoleBuffer.restore(true);
  if (jump) {
    std::rethrow_exception(jump);
  }
}

bool ConsoleRedirect::jumpHeld() const { return consoleBuffer.jumpHeld(); }

std::string ConsoleRedirect::heldText() const { return consoleBuffer.held(); }
