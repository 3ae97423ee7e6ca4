/*
 * Builds log lines from Events and writes each one to standard error and, once InitLogging has
 * opened it, to a daily file. Loggers carry immutable shared context fields that each Event copies
 * when it is made; the adders append rendered key=value pairs, and Msg hands them to writeLine,
 * which formats them with bodyOf and writes both outputs under one mutex. The console writer is
 * made on first use, so lines logged before InitLogging still reach stderr.
 */
#include "app/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "app/app.h"
#include "base/env.h"
#include "base/strings.h"
#include "base/time.h"

namespace app {

namespace {

// Trace and Debug fall below this level, so their events are built disabled and record nothing.
constexpr Level kProcessLevel = Level::Info;

const char* levelCode(Level level) {
  switch (level) {
    case Level::Trace: return "TRC";
    case Level::Debug: return "DBG";
    case Level::Info: return "INF";
    case Level::Warn: return "WRN";
    case Level::Error: return "ERR";
    case Level::Fatal: return "FTL";
    case Level::Panic: return "PNC";
  }
  return "???";
}

const char* levelColour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[31m";
    default: return "\x1b[1m\x1b[31m";
  }
}

// Any byte below space or above tilde, which covers every byte of a multi-byte UTF-8 character,
// forces quoting, as do space, backslash and double quote. "ok" stays bare, "a b" is quoted, and
// an empty text stays empty, giving "key=".
bool needsQuote(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c > 0x7e || c == ' ' || c == '\\' || c == '"';
  });
}

std::string renderText(std::string_view s) { return needsQuote(s) ? base::Quote(s) : std::string(s); }

// Writers of the two outputs. The file writer is swapped under the mutex.
struct Outputs {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> console;
  // Null until openLogFile succeeds and again after CloseLogFile; writeLine then writes to the
  // console only.
  std::shared_ptr<spdlog::logger> file;
  bool colour = false;
};

// Never destroyed: detached tasks may still log while the process exits.
Outputs& outputs() {
  static Outputs& out = *new Outputs();
  return out;
}

// The pattern "%v" makes spdlog write the text exactly as formatted here. The trace level lets
// every line through because filtering already happened when the Event was made.
std::shared_ptr<spdlog::logger> makeLogger(const std::string& name, spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  return logger;
}

void ensureConsole(Outputs& out) {
  if (out.console) return;
  out.console = makeLogger("console", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // Colour only when stderr is a terminal and NO_COLOR is unset or empty; the choice is made once,
  // when the console writer is created.
  out.colour = ::isatty(STDERR_FILENO) == 1 && base::Getenv("NO_COLOR").empty();
}

std::string bodyOf(Level level, std::string_view message, std::vector<std::pair<std::string, std::string>> fields,
                   bool colour) {
  // Stable sort on a copy: "error" fields come first and the rest follow by key, with equal keys
  // keeping their order, so context fields stay ahead of the event's own. Keys mod, error, a come
  // out as error, a, mod.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
    if ((a.first == "error") != (b.first == "error")) return a.first == "error";
    return a.first < b.first;
  });
  std::string line;
  if (colour) line += levelColour(level);
  line += levelCode(level);
  if (colour) line += "\x1b[0m";
  // An empty message leaves no gap between the level and the fields.
  if (!message.empty()) {
    line += ' ';
    line += message;
  }
  for (const auto& [key, value] : fields) {
    line += ' ';
    if (colour) line += key == "error" ? "\x1b[31m" : "\x1b[36m";
    line += key;
    line += '=';
    if (colour) line += "\x1b[0m";
    line += value;
  }
  return line;
}

void writeLine(Level level, std::string_view message, const std::vector<std::pair<std::string, std::string>>& fields) {
  const base::LocalTime t = base::ToLocal(base::Now());
  const std::string clock = fmt::format("{:02}:{:02}:{:02}.{:03}", t.hour, t.minute, t.second, t.millisecond);
  Outputs& out = outputs();
  std::lock_guard lock(out.mu);
  ensureConsole(out);
  if (out.colour) {
    // The composed body goes in as an argument, not as the format string, so braces in a message
    // or field are written as they are.
    out.console->info("\x1b[90m{}\x1b[0m {}", clock, bodyOf(level, message, fields, true));
  } else {
    out.console->info("{} {}", clock, bodyOf(level, message, fields, false));
  }
  if (out.file) {
    out.file->info("{:04}-{:02}-{:02} {} {}", t.year, t.month, t.day, clock, bodyOf(level, message, fields, false));
  }
  // The console is flushed only from Warn up; the file writer flushes after each line anyway
  // (flush_on in openLogFile).
  if (level >= Level::Warn) out.console->flush();
  if (level >= Level::Fatal) {
    if (out.file) out.file->flush();
  }
}

}  // namespace

// Context fields are copied only for an enabled event, so a disabled Trace or Debug call copies
// nothing.
Event::Event(Level level, bool enabled, const std::vector<Field>* context) : level_(level), enabled_(enabled) {
  if (enabled_ && context != nullptr) fields_ = *context;
}

Event::~Event() = default;

Event& Event::Str(std::string_view key, std::string_view value) {
  if (enabled_) fields_.push_back({std::string(key), renderText(value)});
  return *this;
}

Event& Event::Int(std::string_view key, int64_t value) {
  if (enabled_) fields_.push_back({std::string(key), std::to_string(value)});
  return *this;
}

Event& Event::Uint(std::string_view key, uint64_t value) {
  if (enabled_) fields_.push_back({std::string(key), std::to_string(value)});
  return *this;
}

Event& Event::Float(std::string_view key, double value) {
  if (enabled_) fields_.push_back({std::string(key), fmt::format("{}", value)});
  return *this;
}

Event& Event::Bool(std::string_view key, bool value) {
  if (enabled_) fields_.push_back({std::string(key), value ? "true" : "false"});
  return *this;
}

// Milliseconds as a fraction: 1500 microseconds is written 1.5.
Event& Event::Dur(std::string_view key, std::chrono::nanoseconds value) {
  if (enabled_) {
    const double ms = std::chrono::duration<double, std::milli>(value).count();
    fields_.push_back({std::string(key), fmt::format("{}", ms)});
  }
  return *this;
}

// Every element is quoted even when renderText would leave it bare: {"a", "b c"} is written
// ["a","b c"].
Event& Event::Strs(std::string_view key, const std::vector<std::string>& values) {
  if (enabled_) {
    std::string rendered = "[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) rendered += ',';
      rendered += base::Quote(values[i]);
    }
    rendered += ']';
    fields_.push_back({std::string(key), rendered});
  }
  return *this;
}

Event& Event::Raw(std::string_view key, std::string_view rendered) {
  if (enabled_) fields_.push_back({std::string(key), std::string(rendered)});
  return *this;
}

Event& Event::Err(const base::Error& error) { return Err(std::string_view(error.message())); }

Event& Event::Err(std::string_view message) {
  if (enabled_) fields_.push_back({"error", renderText(message)});
  return *this;
}

// Writes at most once, because the fields are moved out on the first call. Fatal and Panic end the
// process whether or not the event was enabled.
void Event::Msg(std::string_view message) {
  if (sent_) return;
  sent_ = true;
  if (enabled_) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(fields_.size());
    for (auto& f : fields_) fields.emplace_back(std::move(f.key), std::move(f.value));
    writeLine(level_, message, fields);
  }
  if (level_ == Level::Fatal) {
    // The file is flushed and closed first because _Exit runs no exit handlers or static
    // destructors.
    CloseLogFile();
    std::_Exit(1);
  }
  if (level_ == Level::Panic) {
    CloseLogFile();
    std::abort();
  }
}

Event Logger::event(Level level) const {
  // Fatal and panic lines act even if they were somehow filtered.
  return Event(level, level >= kProcessLevel, context_.get());
}

// The child gets a new vector holding the parent's fields plus this one; the parent's const vector
// is left as it was.
Logger Logger::With(std::string_view key, std::string_view value) const {
  auto fields = context_ ? *context_ : std::vector<Event::Field>{};
  fields.push_back({std::string(key), renderText(value)});
  Logger child;
  child.context_ = std::make_shared<const std::vector<Event::Field>>(std::move(fields));
  return child;
}

const Logger& Log() {
  static const Logger root;
  return root;
}

Logger GetLogger(std::string_view module) { return Log().With("mod", module); }

namespace {

// Deletes app_*.log files whose last write is more than seven days old. Folders, other names and
// entries whose time cannot be read are skipped, and a listing error ends the pass without a
// report.
void removeOldLogs(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const auto now = base::ToLocal(base::Now());
  const auto cutoff = base::FromLocal(now.year, now.month, now.day - 7, now.hour, now.minute, now.second);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) || !name.starts_with("app_") || !name.ends_with(".log")) continue;
    const auto modified = it->last_write_time(ec);
    if (ec) continue;
    const auto modifiedSystem = std::chrono::file_clock::to_sys(modified);
    if (base::Time(modifiedSystem.time_since_epoch()) < cutoff) fs::remove(it->path(), ec);
  }
}

// Opens in append mode, so a second start on the same day continues that day's file. The file is
// opened outside the lock and only swapped in under it. Returns the exception text on failure and
// an empty string on success.
std::string openLogFile(const std::string& path) {
  Outputs& out = outputs();
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
    auto file = makeLogger("file", std::move(sink));
    file->flush_on(spdlog::level::trace);
    std::lock_guard lock(out.mu);
    out.file = std::move(file);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

// The console is made first so that the warning below can be written. The file name,
// app_YYYY-MM-DD.log, uses the local date of this call and keeps it for the rest of the run.
void InitLogging() {
  {
    Outputs& out = outputs();
    std::lock_guard lock(out.mu);
    ensureConsole(out);
  }
  const std::string dir = LogDir();
  removeOldLogs(dir);
  const auto today = base::ToLocal(base::Now());
  const std::string path =
      (std::filesystem::path(dir) / fmt::format("app_{:04}-{:02}-{:02}.log", today.year, today.month, today.day))
          .string();
  const std::string error = openLogFile(path);
  if (!error.empty()) Log().Warn().Err(error).Str("path", path).Msg("Không thể mở file log ứng dụng");
}

void CloseLogFile() {
  Outputs& out = outputs();
  std::lock_guard lock(out.mu);
  if (out.console) out.console->flush();
  if (out.file) {
    out.file->flush();
    out.file.reset();
  }
}

std::string FormatLineForTest(Level level, std::string_view message,
                              std::vector<std::pair<std::string, std::string>> renderedFields) {
  return bodyOf(level, message, std::move(renderedFields), false);
}

std::string RenderTextForTest(std::string_view value) { return renderText(value); }

}  // namespace app
