#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/json.h"
#include "net/http.h"
#include "ws/ws.h"

namespace {

TEST(StripUserinfoTest, ReplacesUserInformationOfEveryURL) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"rtsp://admin:pass@10.0.0.5:554/live", "rtsp://***@10.0.0.5:554/live"},
      {"dial rtsp://admin@cam/a and http://u:p%40x@host/b failed",
       "dial rtsp://***@cam/a and http://***@host/b failed"},
      {"rtsp://a-b.c_d~e!f$g&h'i(j)k*l+m,n;o=p:q@host", "rtsp://***@host"},
      // Nothing between "://" and "@", or a character outside the set, is no
      // user information.
      {"rtsp://@host", "rtsp://@host"},
      {"http://host/path?mail=a@b", "http://host/path?mail=a@b"},
      {"rtsp://user name:pw@host", "rtsp://user name:pw@host"},
      {"plain text, mail a@b.c", "plain text, mail a@b.c"},
      {"rtsp://user:pw", "rtsp://user:pw"},
      {"", ""},
      // A second scheme marker inside a non-matching run is tried on its own.
      {"a://b://c:d@e", "a://b://***@e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ws::StripUserinfo(c.in), c.out) << c.in;
  }
}

TEST(MessageTest, EncodesTypeThenValueAndLeavesOutAMissingValue) {
  struct Case {
    ws::Message message;
    std::string json;
  };
  const Case cases[] = {
      {{"ping", nullptr}, R"({"type":"ping"})"},
      {{"location/status", api::Json{{"locationId", "loc_1"}, {"isActive", true}}},
       R"({"type":"location/status","value":{"locationId":"loc_1","isActive":true}})"},
      {{"note", "<b>&"}, R"({"type":"note","value":"\u003cb\u003e\u0026"})"},
      // Empty but present values are still written.
      {{"empty", ""}, R"({"type":"empty","value":""})"},
      {{"zero", 0}, R"({"type":"zero","value":0})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::EncodeJSON(c.message), c.json);
  }
}

TEST(MessageTest, StringAndUnmarshalReadTheValue) {
  struct Target {
    std::string port;
    int baud = 0;
    static constexpr auto jsonFields() {
      return std::tuple{api::field("port", &Target::port), api::field("baud", &Target::baud)};
    }
  };

  ws::Message text{"barcode/sub", "COM3"};
  EXPECT_EQ(text.String(), "COM3");
  EXPECT_EQ((ws::Message{"x", 5}.String()), "");
  EXPECT_EQ((ws::Message{"x", nullptr}.String()), "");

  ws::Message record{"x", api::Json{{"PORT", "COM4"}, {"baud", 9600}, {"other", 1}}};
  Target target;
  ASSERT_TRUE(record.Unmarshal(target));
  EXPECT_EQ(target.port, "COM4");
  EXPECT_EQ(target.baud, 9600);

  ws::Message wrongType{"x", api::Json{{"baud", "fast"}}};
  Target untouched;
  auto status = wrongType.Unmarshal(untouched);
  ASSERT_FALSE(status);
  EXPECT_EQ(untouched.baud, 0);
}

TEST(MessageTest, IncomingFramesDecodeLikeTheHubReadsThem) {
  ws::Message m;
  ASSERT_TRUE(api::DecodeLenient(R"({"Type":"a","extra":[1],"value":{"k":[1,"x"]}})", m));
  EXPECT_EQ(m.type, "a");
  EXPECT_EQ(m.value, (api::Json{{"k", {1, "x"}}}));

  ws::Message noValue;
  ASSERT_TRUE(api::DecodeLenient(R"({"type":"b"})", noValue));
  EXPECT_TRUE(noValue.value.is_null());

  ws::Message bad;
  EXPECT_FALSE(api::DecodeLenient("not json", bad));
  EXPECT_FALSE(api::DecodeLenient(R"({"type":5})", bad));
}

// A transport whose writer records what it is given.
struct RecordingTransport {
  ws::Transport transport{net::Request{}};
  std::vector<std::string> written;
  RecordingTransport() {
    transport.OnWrite([this](const ws::Value& value) -> base::Status {
      if (const auto* bytes = std::get_if<ws::Bytes>(&value)) {
        written.push_back("bytes:" + bytes->data);
      } else {
        written.push_back(api::EncodeJSON(std::get<api::Json>(value)));
      }
      return base::Ok();
    });
  }
};

TEST(TransportTest, CloseRunsCallbacksInOrderEachTimeAndLateCallbacksRunAtOnce) {
  ws::Transport transport{net::Request{}};
  std::vector<int> calls;
  transport.OnClose([&] { calls.push_back(1); });
  transport.OnClose([&] { calls.push_back(2); });
  EXPECT_FALSE(transport.closed());
  EXPECT_TRUE(calls.empty());

  transport.Close();
  EXPECT_TRUE(transport.closed());
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));

  transport.Close();
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 1, 2}));

  transport.OnClose([&] { calls.push_back(3); });
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 1, 2, 3}));
}

TEST(TransportTest, WritesGoThroughTheCurrentWriter) {
  RecordingTransport t;
  t.transport.Write(ws::Message{"a", nullptr});
  auto written = t.transport.Writer().Write("raw");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 3u);

  int changes = 0;
  t.transport.OnChange([&] { ++changes; });
  std::vector<std::string> second;
  t.transport.OnWrite([&](const ws::Value&) -> base::Status {
    second.push_back("x");
    return base::Fail("broken pipe");
  });
  EXPECT_EQ(changes, 1);
  t.transport.Write(ws::Message{"b", 1});  // the error is dropped
  auto failed = t.transport.Writer().Write("raw");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "broken pipe");

  EXPECT_EQ(t.written, (std::vector<std::string>{R"({"type":"a"})", "bytes:raw"}));
  EXPECT_EQ(second.size(), 2u);
}

TEST(TransportTest, ContextIsMadeOnFirstUseAndKept) {
  ws::Transport transport{net::Request{}};
  transport.WithContext([](ws::Transport::Context& ctx) { ctx["n"] = 1; });
  int seen = 0;
  transport.WithContext([&](ws::Transport::Context& ctx) { seen = std::any_cast<int>(ctx["n"]); });
  EXPECT_EQ(seen, 1);
}

}  // namespace
