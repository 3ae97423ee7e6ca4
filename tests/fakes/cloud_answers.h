#pragma once

// Answers of the cloud API's endpoints by kind: the failures a client of the
// cloud has to live with, each in the shape the cloud gives it. An answer is
// scripted for the path as the client sends it (decoded) and given once, in
// place of the endpoint's own (FakeCloud::Script); a slow answer delays the
// endpoint's own.
//
//   kind          reply
//   refused       400 {"code": code, "error": {"message": message}}
//   not-found     404 {"code": code, "error": {"message": message}}
//   not-json      200, Content-Type text/html, an HTML page
//   not-success   200 {"code": code, "data": {}} with a code other than "SUCCESS"
//   slow          the endpoint's own answer, every one after ms milliseconds
//                 (until slowed by 0 again)
//
// Control route (added by AddCloudAnswers):
//   POST /_fake/answer?path=P&kind=K[&code=C][&message=M][&ms=N]

#include <chrono>
#include <string>

namespace fakes {

class FakeCloud;

enum class CloudAnswer { Refused, NotFound, NotJSON, NotSuccess, Slow };

struct CloudAnswerOptions {
  std::string code{};     // empty: "VALIDATION_ERROR", "NOT_FOUND" or "PENDING" by kind
  std::string message{};  // empty: a message of the kind's own
  std::chrono::milliseconds delay{std::chrono::seconds(30)};  // slow only
};

void ScriptAnswer(FakeCloud& cloud, const std::string& path, CloudAnswer answer, CloudAnswerOptions options = {});

// Registers the control route.
void AddCloudAnswers(FakeCloud& cloud);

}  // namespace fakes
