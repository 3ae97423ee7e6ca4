/*
 * Tests the api response envelope and JSON body binding by running the api functions against an
 * in-memory ResponseWriter that records status, header writes and body. The envelope table checks
 * each reply's status, its "application/json" content type and its exact body, which ends in a
 * line feed. A reply that cannot be encoded must end as a status with an empty body. BindJSON is
 * checked against strict reading of set bodies and against a body source that fails partway. The
 * last test registers a route through api::HandleFunc and serves a request through the default
 * router.
 */
#include <cmath>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/api.h"
#include "net/conn.h"
#include "net/router.h"
#include "records.h"

namespace {

// Keeps what a handler writes, the way a connection would send it.
class RecordingWriter : public net::ResponseWriter {
 public:
  net::Header& Header() override { return header_; }
  // Only the first status is kept, the way a connection sends its header once, while headerWrites_
  // counts every call so a test can see a second WriteHeader.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    ++headerWrites_;
  }
  bool Write(std::string_view data) override {
    // A body write with no status before it stands for 200, so Status() reports what a client
    // would receive.
    if (status_ == 0) status_ = 200;
    body_ += data;
    return true;
  }
  void Flush() override {}
  base::Result<std::unique_ptr<net::Conn>> Hijack() override { return base::Fail("not supported"); }
  int Status() const override { return status_; }

  const std::string& body() const { return body_; }
  int headerWrites() const { return headerWrites_; }

 private:
  net::Header header_;
  int status_ = 0;
  int headerWrites_ = 0;
  std::string body_;
};

struct Reply {
  int status;
  std::string contentType;
  std::string body;
};

template <class Fn>
Reply reply(Fn&& write) {
  // A fresh recorder per call, so table cases can be built inline and never share a status or
  // body.
  RecordingWriter w;
  write(w);
  return {w.Status(), w.Header().Get("Content-Type"), w.body()};
}

TEST(Envelope, SuccessAndErrorReplies) {
  const base::Error linkError(R"(see <a href="https://help.example/x?a=1&b=2">help</a>)");
  struct Case {
    std::string name;
    Reply got;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"success without data", reply([](auto& w) { api::Success(w); }), 200,
       R"({"code":"SUCCESS","data":null,"message":null})"},
      {"success with a record", reply([](auto& w) { api::Success(w, apitest::Inner{2, {"a"}}); }), 200,
       R"({"code":"SUCCESS","data":{"count":2,"tags":["a"]},"message":null})"},
      {"success with a list", reply([](auto& w) { api::Success(w, std::vector<std::string>{}); }), 200,
       R"({"code":"SUCCESS","data":[],"message":null})"},
      {"empty code, no data, no error", reply([](auto& w) { api::ErrorWithData(w, 503, "", nullptr, nullptr); }),
       503, R"({"code":"ERROR","data":null,"message":null})"},
      {"code, map and error",
       reply([](auto& w) {
         // The expected body lists "limit" before "offset" because std::map iterates its keys in
         // sorted order.
         api::ErrorWithData(w, 500, "SYSTEM_TIME_ERROR", std::map<std::string, int>{{"offset", 300}, {"limit", 240}},
                            base::Error("clock is off by 300s"));
       }),
       500, R"({"code":"SYSTEM_TIME_ERROR","data":{"limit":240,"offset":300},"message":"clock is off by 300s"})"},
      {"error", reply([](auto& w) { api::Error(w, 400, base::Error("bad input")); }), 400,
       R"({"code":"ERROR","data":null,"message":"bad input"})"},
      {"error text", reply([](auto& w) { api::Error(w, 404, "not found"); }), 404,
       R"({"code":"ERROR","data":null,"message":"not found"})"},
      {"html link in the message", reply([&](auto& w) { api::Error(w, 400, linkError); }), 400,
       R"({"code":"ERROR","data":null,"message":"see \u003ca href=\"https://help.example/x?a=1\u0026b=2\"\u003ehelp\u003c/a\u003e"})"},
      {"any value", reply([](auto& w) { api::ResponseJSON(w, apitest::Inner{}); }), 200,
       R"({"count":0,"tags":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.name;
    EXPECT_EQ(c.got.contentType, "application/json") << c.name;
    // Every encoded body ends with a line feed after the JSON.
    EXPECT_EQ(c.got.body, c.body + "\n") << c.name;
  }

  // A JSON reader turns the escaped link back into the same text.
  api::ApiResponse decoded;
  // cases[7] is the html-link case, so this index must follow if the table is reordered.
  ASSERT_TRUE(api::DecodeStrict(cases[7].got.body, decoded));
  EXPECT_EQ(decoded.message, linkError.message());
  EXPECT_EQ(nlohmann::json::parse(cases[7].got.body)["message"], linkError.message());
}

TEST(Envelope, AReplyThatCannotBeEncodedIsNotASuccess) {
  apitest::Camera camera;
  // NaN has no JSON form, so Success must log the encoder's error to stderr, answer 500 with an
  // empty body and write the header exactly once.
  camera.scale = std::nan("");
  RecordingWriter w;
  testing::internal::CaptureStderr();
  api::Success(w, camera);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("json: unsupported value: NaN"), std::string::npos) << logged;
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.headerWrites(), 1);

  // A failure reply keeps the status the handler chose.
  RecordingWriter failed;
  // HUGE_VAL is infinity, which cannot be encoded either; here the error reply keeps 503 rather
  // than turning into 500.
  api::ErrorWithData(failed, 503, "", api::Json(HUGE_VAL), nullptr);
  EXPECT_EQ(failed.Status(), 503);
  EXPECT_EQ(failed.body(), "");
}

struct Named {
  std::string name;
  int count = 0;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("name", &Named::name), api::field("count", &Named::count)};
  }
};

// A body that breaks off after some bytes.
class BrokenBody : public net::BodySource {
  // The first Read returns the start of an object and every later Read fails, so BindJSON must
  // pass on the read error instead of reporting a syntax error.
  class Reader : public net::BodyReader {
   public:
    base::Result<size_t> Read(char* buf, size_t size) override {
      if (sent_) return base::Fail("connection reset by peer");
      sent_ = true;
      const std::string_view part = R"({"name":)";
      // Copies at most size bytes; with a smaller buffer only a prefix goes out, and the next Read
      // still fails.
      const size_t n = std::min(size, part.size());
      part.copy(buf, n);
      return n;
    }

   private:
    bool sent_ = false;
  };

 public:
  // The size hint is ignored; each Open returns a fresh reader that starts from the partial bytes
  // again.
  std::unique_ptr<net::BodyReader> Open(size_t) override { return std::make_unique<Reader>(); }
};

TEST(BindJSON, ReadsTheBodyStrictly) {
  struct Case {
    std::string body;
    std::string error;  // "" when binding succeeds
    std::string name;
  };
  // The rows check that a failed binding may already have filled fields, that "NAME" still reaches
  // name, that only the first of two values is read, that an empty body gives "EOF" and that null
  // leaves the target alone.
  const std::vector<Case> cases = {
      // A failed binding may have filled fields; the handler replies 400 anyway.
      {R"({"name":"A","extra":1})", R"(json: unknown field "extra")", "A"},
      {R"({"NAME":"A"})", "", "A"},
      {R"({"name":"A"} {"name":"B"})", "", "A"},
      {"", "EOF", "before"},
      {"null", "", "before"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Named.count of type int", "before"},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.setBody(c.body);
    // The target starts as "before" so that each case shows whether binding touched name.
    Named target{"before", 0};
    auto status = api::BindJSON(r, target);
    EXPECT_EQ(status ? std::string() : status.error().message(), c.error) << c.body;
    EXPECT_EQ(target.name, c.name) << c.body;
  }

  net::Request broken;
  broken.setBodySource(std::make_shared<BrokenBody>());
  Named target;
  auto status = api::BindJSON(broken, target);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "connection reset by peer");
}

TEST(HandleFunc, RegistersUnderTheRootedPath) {
  // The path is given without a leading slash; the match under "/api/..." shows that it is
  // registered rooted.
  api::HandleFunc("api/envelope-test/ping", [](net::ResponseWriter& w, net::Request&) { api::Success(w, "pong"); });
  EXPECT_EQ(net::DefaultRouter().Match("/api/envelope-test/ping"), "/api/envelope-test/ping");

  net::Request r;
  r.method = "GET";
  r.path = r.rawPath = r.target = "/api/envelope-test/ping";
  RecordingWriter w;
  net::DefaultRouter().ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 200);
  // A string passed as data is encoded as a JSON string inside the success envelope.
  EXPECT_EQ(w.body(), "{\"code\":\"SUCCESS\",\"data\":\"pong\",\"message\":null}\n");
}

}  // namespace
