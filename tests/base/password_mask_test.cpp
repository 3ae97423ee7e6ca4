// Passwords of stream addresses hidden in every text that is logged or sent
// to clients.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/password_mask.h"

namespace {

TEST(PasswordMask, HidesPasswordsOfEveryAddress) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"rtsp://admin:secret@10.0.0.2:554/main", "rtsp://admin:***@10.0.0.2:554/main"},
      {"rtsp://admin:p@ss@10.0.0.2/live", "rtsp://admin:***@10.0.0.2/live"},
      {"rtsp://admin:pa/ss:w@cam/x?y=1", "rtsp://admin:***@cam/x?y=1"},
      {"ffmpeg -i rtsp://a:b@h1/s -i rtsp://c:d@h2/s out.ts", "ffmpeg -i rtsp://a:***@h1/s -i rtsp://c:***@h2/s out.ts"},
      {"rtsp://a:b@h1/s,rtsp://c:d@h2/s", "rtsp://a:***@h1/s,rtsp://c:***@h2/s"},
      {"[rtsp @ 0x55] rtsp://admin:pw@10.0.0.9/cam: Connection refused\n",
       "[rtsp @ 0x55] rtsp://admin:***@10.0.0.9/cam: Connection refused\n"},
      {"\"rtsp://u:p@h/x\"", "\"rtsp://u:***@h/x\""},
      // Blanks and quotes inside a password belong to it.
      {"ffmpeg -i rtsp://admin:my pass@10.0.0.2/main -f segment x", "ffmpeg -i rtsp://admin:***@10.0.0.2/main -f segment x"},
      {"'rtsp://admin:it's \"q\" @ home@cam/x'", "'rtsp://admin:***@cam/x'"},
      {"-i rtsp://a:b c@h1/s -i rtsp://d:e f@h2/s", "-i rtsp://a:***@h1/s -i rtsp://d:***@h2/s"},
      {"rtsp://admin:pw@10.0.0.9/cam: 401 Unauthorized [rtsp @ 0x55d0]", "rtsp://admin:***@10.0.0.9/cam: 401 Unauthorized [rtsp @ 0x55d0]"},
      {"rtsp://u:p@[fe80::1]:554/x", "rtsp://u:***@[fe80::1]:554/x"},
      // Each log line is masked on its own: a later line's "@" hides nothing before it.
      {"GET rtsp://10.0.0.2:554/main\nuser: ops@shop.vn\n", "GET rtsp://10.0.0.2:554/main\nuser: ops@shop.vn\n"},
      {"a rtsp://u:p@h1/x\nmail ops@shop.vn\n", "a rtsp://u:***@h1/x\nmail ops@shop.vn\n"},
      {"rtsp://admin@10.0.0.2/main", "rtsp://admin@10.0.0.2/main"},  // no password
      // An "@" later in the address could end a password holding "/": more is
      // hidden than needed, nothing leaks.
      {"rtsp://10.0.0.2:554/main?mail=a@b", "rtsp://10.0.0.2:***@b"},
      {"rtsp://10.0.0.2/main?mail=a@b", "rtsp://10.0.0.2/main?mail=a@b"},
      {"rtsp://10.0.0.2/p?a=b:c@d", "rtsp://10.0.0.2/p?a=b:c@d"},
      {"udp://127.0.0.1:18001?pkt_size=1316", "udp://127.0.0.1:18001?pkt_size=1316"},
      {"no address here: a:b@c", "no address here: a:b@c"},
      {"rtsp://", "rtsp://"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::MaskPasswords(c.in), c.want) << c.in;
}

// The host and the rest of the authority, past user information that may
// hold "@" itself, up to the first of the given ends.
TEST(PasswordMask, FindsTheHostPastTheUserInformation) {
  struct Case {
    std::string address;
    std::string ends;
    std::string host;  // from the host to the end of the authority
    bool userInfo;
  };
  const std::vector<Case> cases = {
      {"rtsp://admin:p@ss@10.0.0.2:554/live", "/?#", "10.0.0.2:554", true},
      {"rtsp://u:p@[fe80::1]:554/x", "/?#", "[fe80::1]:554", true},
      {"rtsp://@cam/x", "/?#", "cam", true},
      {"rtsp://cam/x@y", "/?#", "cam", false},
      {"ipp://printer", "/", "printer", false},
      {"rtsp://u@h?mail=a@b", "/?", "h", true},
      {"rtsp://u@h?mail=a@b", "/", "b", true},
  };
  for (const auto& c : cases) {
    const auto authority = base::FindAuthority(c.address, c.ends);
    ASSERT_TRUE(authority) << c.address;
    EXPECT_EQ(c.address.substr(authority->host, authority->end - authority->host), c.host) << c.address;
    EXPECT_EQ(authority->hasUserInfo(), c.userInfo) << c.address;
    EXPECT_EQ(authority->start, c.address.find("://") + 3) << c.address;
  }
  EXPECT_FALSE(base::FindAuthority("no address: a:b@c", "/?#"));
}

}  // namespace
