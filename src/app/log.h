#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace app {

enum class Level { Trace, Debug, Info, Warn, Error, Fatal, Panic };

// One log line being built: fields are added fluently and Msg writes it.
//   log.Info().Str("port", "1984").Msg("ready");
// An event of a level below the process-wide level (info) does nothing.
class Event {
 public:
  Event(Event&&) = default;
  Event& operator=(Event&&) = delete;
  ~Event();

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Uint(std::string_view key, uint64_t value);
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  Event& Dur(std::string_view key, std::chrono::nanoseconds value);  // in milliseconds
  Event& Strs(std::string_view key, const std::vector<std::string>& values);
  // A value already in its written form (JSON of a structured value), never quoted.
  Event& Raw(std::string_view key, std::string_view rendered);
  Event& Err(const base::Error& error);  // the field "error"
  Event& Err(std::string_view message);

  void Msg(std::string_view message);
  template <class... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled_) Msg(fmt::format(format, std::forward<Args>(args)...));
  }
  void Send() { Msg(""); }

 private:
  friend class Logger;
  struct Field {
    std::string key;
    std::string value;  // already rendered (texts quoted when they need it)
  };
  Event(Level level, bool enabled, const std::vector<Field>* context);

  Level level_;
  bool enabled_;
  bool sent_ = false;
  std::vector<Field> fields_;
};

// A leveled logger; copies are cheap. Module loggers add the field "mod".
class Logger {
 public:
  Event Trace() const { return event(Level::Trace); }
  Event Debug() const { return event(Level::Debug); }
  Event Info() const { return event(Level::Info); }
  Event Warn() const { return event(Level::Warn); }
  Event Error() const { return event(Level::Error); }
  Event Fatal() const { return event(Level::Fatal); }  // exits with code 1 after writing
  Event Panic() const { return event(Level::Panic); }  // aborts after writing

  Logger With(std::string_view key, std::string_view value) const;

 private:
  Event event(Level level) const;
  std::shared_ptr<const std::vector<Event::Field>> context_;
};

// The root logger (no "mod" field); usable before Init (console only).
const Logger& Log();
// The child logger of one module: the root logger with mod=<name>.
Logger GetLogger(std::string_view module);

// Sets up console and daily-file output (see Init in app.h).
void InitLogging();
// Flushes the daily log file and closes it; later lines go to the console only.
void CloseLogFile();

// Renders one line the way both outputs write it, without the time stamp and
// colours: "INF message a=1 b=\"x y\"" (fields sorted by name, "error" first).
// Exposed for tests.
std::string FormatLineForTest(Level level, std::string_view message,
                              std::vector<std::pair<std::string, std::string>> renderedFields);
// How a text field value is written (quoted with escapes when it holds a
// space, a quote, a backslash, a control or non-ASCII character).
std::string RenderTextForTest(std::string_view value);

}  // namespace app
