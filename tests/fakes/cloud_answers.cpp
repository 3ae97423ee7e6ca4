/*
 * Turns a named failure kind into a scripted reply or a per-path latency on a FakeCloud. A test in
 * the same process calls ScriptAnswer directly; a test running as a separate program posts to the
 * /_fake/answer control route that AddCloudAnswers registers. That route reads kind, path and the
 * optional code, message and ms from the query and passes them to ScriptAnswer, so both ways give
 * the same replies.
 */
#include "fakes/cloud_answers.h"

#include <cstdlib>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "fakes/cloud.h"

namespace fakes {

namespace {

// An empty value takes the fallback, so an empty code or message cannot be scripted; passing none
// and passing "" give the same reply.
std::string orDefault(const std::string& value, const char* fallback) { return value.empty() ? fallback : value; }

std::string errorBody(const std::string& code, const std::string& message) {
  return nlohmann::json{{"code", code}, {"error", {{"message", message}}}}.dump();
}

// Unknown kind names give nullopt, which the control route answers with 400 before anything is
// scripted.
std::optional<CloudAnswer> answerNamed(const std::string& kind) {
  static const std::map<std::string, CloudAnswer> kinds = {{"refused", CloudAnswer::Refused},
                                                           {"not-found", CloudAnswer::NotFound},
                                                           {"not-json", CloudAnswer::NotJSON},
                                                           {"not-success", CloudAnswer::NotSuccess},
                                                           {"slow", CloudAnswer::Slow}};
  const auto it = kinds.find(kind);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

}  // namespace

void ScriptAnswer(FakeCloud& cloud, const std::string& path, CloudAnswer answer, CloudAnswerOptions options) {
  switch (answer) {
    case CloudAnswer::Refused:
      return cloud.Script(path, CloudReply(400, errorBody(orDefault(options.code, "VALIDATION_ERROR"),
                                                          orDefault(options.message, "request refused"))));
    case CloudAnswer::NotFound:
      return cloud.Script(path, CloudReply(404, errorBody(orDefault(options.code, "NOT_FOUND"),
                                                          orDefault(options.message, "resource not found"))));
    case CloudAnswer::NotJSON:
      return cloud.Script(path, CloudReply(200, "<html><body>" + orDefault(options.message, "Maintenance") +
                                                    "</body></html>",
                                           {{"Content-Type", "text/html; charset=utf-8"}}));
    case CloudAnswer::NotSuccess:
      return cloud.Script(path,
                          CloudReply(200, nlohmann::json{{"code", orDefault(options.code, "PENDING")},
                                                         {"data", nlohmann::json::object()}}
                                              .dump()));
    // Slow scripts no reply. It sets the path's latency, so every later answer of the endpoint is
    // delayed until the latency is set to 0 again. Without ms the 30-second default of
    // CloudAnswerOptions applies.
    case CloudAnswer::Slow:
      return cloud.SetLatency(path, options.delay);
  }
}

void AddCloudAnswers(FakeCloud& cloud) {
  cloud.ControlRoute("POST", "/_fake/answer", [&cloud](net::ResponseWriter& w, net::Request& r) {
    const std::optional<CloudAnswer> answer = answerNamed(r.query("kind"));
    if (r.query("path").empty() || !answer) return WriteJSON(w, 400, {{"error", "path and a known kind needed"}});
    CloudAnswerOptions options{r.query("code"), r.query("message")};
    // atoll gives 0 for a value that is not a number, so "ms=abc" behaves like "ms=0" and removes
    // the slowness.
    if (r.hasQuery("ms")) options.delay = std::chrono::milliseconds(std::atoll(r.query("ms").c_str()));
    ScriptAnswer(cloud, r.query("path"), *answer, options);
    WriteJSON(w, 200, nlohmann::json::object());
  });
}

}  // namespace fakes
