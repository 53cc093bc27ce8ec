#include "modules/webdav/location.h"

#include <gtest/gtest.h>

#include "modules/webdav/settings.h"
#include "modules/webdav/trace.h"

namespace tarn::webdav {
namespace {

std::string Normal(const std::string& url, bool secure = false) {
  const auto location = Location::Parse(url, secure);
  return location ? location->FolderUrl("/") : "none";
}

TEST(LocationTest, UrlsBecomeOneForm) {
  EXPECT_EQ(Normal("webdav://H:80/a b//c%2fd/%7e?q=1#f"), "http://h/a%20b/c%2Fd/~/");
  EXPECT_EQ(Normal("host/dav/", true), "https://host/dav/");
  EXPECT_EQ(Normal("https://[::1]:8443/100%", false), "https://[::1]:8443/100%25/");
  EXPECT_EQ(Normal("http://host/", true), "none") << "not secure";
  EXPECT_EQ(Normal("ftp://host/"), "none");
  EXPECT_EQ(Normal(""), "none");
  const auto with_login = Location::Parse("https://al%40ice:p%3Aw@host/x", true);
  ASSERT_TRUE(with_login);
  EXPECT_EQ(with_login->GetLogin().user, "al@ice");
  EXPECT_EQ(with_login->GetLogin().password, "p:w");
  EXPECT_EQ(with_login->FileUrl("/a#b?c%d/é&"), "https://host/x/a%23b%3Fc%25d/%C3%A9%26");
}

TEST(LocationTest, PathsThatCouldLeaveTheFolderAreNone) {
  for (const char* path : {"/", "/a", "/a/b.c", "/..a", "/a/"}) {
    EXPECT_TRUE(IsDrivePath(path)) << path;
  }
  for (const char* path : {"", "a", "/..", "/a/../b", "/./a", "//a", "/a//b"}) {
    EXPECT_FALSE(IsDrivePath(path)) << path;
  }
}

TEST(SettingsTest, TheMountRequestSaysWhoAndHow) {
  std::string message;
  Settings settings;
  const auto read = [&](const std::string& url, const std::string& request) {
    settings = {};
    return ReadSettings(url, request, settings, message);
  };
  ASSERT_EQ(
      read(
          "http://url-user:url-password@host/",
          R"({"data":{"type":"webdav","user":"bob","password":"p","insecure":1,"ca_file":"/ca"}})"),
      SUCCESS);
  EXPECT_EQ(settings.user + ":" + settings.password, "bob:p");
  EXPECT_EQ(settings.ca_file, "/ca");
  EXPECT_FALSE(settings.verifies_certificates);
  ASSERT_EQ(read("http://url-user:url-password@host/", ""), SUCCESS);
  EXPECT_EQ(settings.user, "url-user");
  EXPECT_TRUE(settings.verifies_certificates);
  EXPECT_EQ(read("http://host/", R"({"data":{"type":"webdavs"}})"), INVALID_PARAMETER);
  EXPECT_EQ(read("http://host/", "{"), INVALID_PARAMETER);
  EXPECT_EQ(read("http://host/", R"({"data":{"token":"a\r\nX: y"}})"), ACCESS_DENIED);
  EXPECT_EQ(read("http://host/", R"({"data":{"user":"a","password":"b\nX: y"}})"), ACCESS_DENIED);
}

TEST(TraceTest, SecretsAreCutOutOfWhatIsLogged) {
  const Secrets none("", "", "");
  EXPECT_EQ(none.CutFrom("GET /a?sig=secret HTTP/1.1\r\nauthorization: Basic c2VjcmV0\r\n"
                         "Proxy-Authorization: Digest username=\"a\", nonce=\"n\"\r\n"
                         "Set-Cookie: session=secret; Path=/\r\nX: y\r\n"
                         "Location: http://bob:secret@h/x?token=secret\r\n"),
            "GET /a?... HTTP/1.1\r\nauthorization: Basic...\r\n"
            "Proxy-Authorization: Digest...\r\nSet-Cookie: ...\r\nX: y\r\n"
            "Location: http://...@h/x?...\r\n");
  EXPECT_EQ(none.CutFrom("going to 'https://h/?k=secret' now"), "going to 'https://h/?...' now");
  EXPECT_EQ(none.CutFrom("<p>You sent authorization:  Digest response=\"1\"</p>\n"),
            "<p>You sent authorization:  Digest...\n");

  const Secrets secrets("alice", "open?&<sesame>", "to/ken");
  EXPECT_EQ(secrets.CutFrom("to/ken, to%2Fken, open?&<sesame>, open?&amp;&lt;sesame&gt;, "
                            "open%3F%26%3Csesame%3E, YWxpY2U6b3Blbj8mPHNlc2FtZT4="),
            "..., ..., ..., ..., ..., ...=");
  EXPECT_EQ(secrets.CutFromBeginning("see to/ke", 9).find("to"), std::string::npos);
  EXPECT_EQ(Secrets("al", "a", "").CutFrom("all that a cat has"), "all that ... cat has");
}

}  // namespace
}  // namespace tarn::webdav
