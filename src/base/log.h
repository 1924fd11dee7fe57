// The process-wide console logger.
//
// Every line goes to standard output as
//   "[" HH:MM:SS ZONE YYYY/MM/DD "] [" LEVEL "] " message "\n"
// with the local time of the call. Writing is asynchronous: a call puts its
// line into a queue of 32 lines and one writer thread prints them in call
// order; a caller blocks while the queue is full. Raw() puts text through the
// same queue without any prefix, so access-log entries and child output never
// interleave with log lines.
//
// Thread safety: every function may be called from any thread at any time.
#pragma once

#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace plexora::log {

enum class Level { kFinest, kFine, kDebug, kTrace, kInfo, kWarning, kError, kCritical };

// The four-letter name of a level: "FNST", "FINE", "DEBG", "TRAC", "INFO",
// "WARN", "EROR", "CRIT".
std::string_view LevelName(Level level);

// Appends `text` with its control characters escaped: "\n", "\r", "\t",
// and "\xHH" for the others (DEL included), so it cannot end a line or
// steer a terminal.
void AppendEscaped(std::string& out, std::string_view text);

// The full line (with its line end) for a message logged at `when`, in the
// local time zone. The message's control characters are escaped
// (AppendEscaped), whatever path it came by.
std::string FormatLine(Level level, std::string_view message, std::time_t when);

// Under journald every line starts with its syslog priority ("<3>" for an
// error, "<6>" for info), which journald takes as the entry's priority and
// strips, so errors can be told from the rest with `journalctl -p err`.
// Off by default; the process entry turns it on when StdoutIsJournal().
void SetPriorityPrefixes(bool on);
// True when standard output is the stream systemd connected to the journal
// (JOURNAL_STREAM names its device and inode).
bool StdoutIsJournal();

namespace detail {

template <class T>
void AppendValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    std::ostringstream os;
    os << +v;
    out += os.str();
  } else {
    std::ostringstream os;
    os << v;
    out += os.str();
  }
}

inline void FormatInto(std::string& out, std::string_view fmt) {
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == '%') ++i;
    out += fmt[i];
  }
}

template <class T, class... Rest>
void FormatInto(std::string& out, std::string_view fmt, const T& first, const Rest&... rest) {
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      out += fmt[i];
      continue;
    }
    char verb = fmt[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Every verb prints the value's natural text form; "%v" is the one in use.
    AppendValue(out, first);
    FormatInto(out, fmt.substr(i + 2), rest...);
    return;
  }
}

void Write(Level level, std::string message);

}  // namespace detail

// printf-style formatting where each verb ("%v", "%s", "%d") takes the next
// argument in its natural text form and "%%" is a literal percent sign.
template <class... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  std::string out;
  out.reserve(fmt.size() + 16 * sizeof...(Args));
  detail::FormatInto(out, fmt, args...);
  return out;
}

// A call with a text alone writes the text unchanged (no verb expansion).
inline void Info(std::string_view text) { detail::Write(Level::kInfo, std::string(text)); }
inline void Warn(std::string_view text) { detail::Write(Level::kWarning, std::string(text)); }
inline void Error(std::string_view text) { detail::Write(Level::kError, std::string(text)); }
inline void Debug(std::string_view text) { detail::Write(Level::kDebug, std::string(text)); }

template <class A, class... Args>
void Info(std::string_view fmt, const A& a, const Args&... args) {
  detail::Write(Level::kInfo, Format(fmt, a, args...));
}
template <class A, class... Args>
void Warn(std::string_view fmt, const A& a, const Args&... args) {
  detail::Write(Level::kWarning, Format(fmt, a, args...));
}
template <class A, class... Args>
void Error(std::string_view fmt, const A& a, const Args&... args) {
  detail::Write(Level::kError, Format(fmt, a, args...));
}
template <class A, class... Args>
void Debug(std::string_view fmt, const A& a, const Args&... args) {
  detail::Write(Level::kDebug, Format(fmt, a, args...));
}

// Writes the line, waits until every queued line is out, and ends the process
// with exit status 2.
[[noreturn]] void CriticalText(std::string_view text);
template <class... Args>
[[noreturn]] void Critical(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    CriticalText(fmt);
  } else {
    CriticalText(Format(fmt, args...));
  }
}

// Text without any prefix or added line end, through the same ordered queue.
void Raw(std::string text);

// Raw() without the wait: queues `text` and returns true when the queue has
// room at once; otherwise returns false and leaves `text` as it was. For a
// caller that would rather wait elsewhere than hold up its thread.
bool TryRaw(std::string& text);

// Waits until every line queued so far has been written, after the flush
// hooks have handed over what they keep.
void Flush();

// Runs `hook` at the start of every Flush() (and before a critical line),
// for a writer that gathers text of its own before it calls Raw(): the hook
// hands over whatever is gathered, so a flush still sees all of it.
void AddFlushHook(void (*hook)());

}  // namespace plexora::log
