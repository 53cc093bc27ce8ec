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
  const auto with_login = Location::Parse("https://al%40ice:p%3Aw@host/x", true);
  ASSERT_TRUE(with_login);
  EXPECT_EQ(with_login->GetLogin().user + " " + with_login->GetLogin().password, "al@ice p:w");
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
  const std::string url = "http://url-user:url-password@host/";
  const std::string members =
      R"("user":"bob","password":"p","insecure":1,"ca_file":"/ca","type":"webdav")";
  ASSERT_EQ(ReadSettings(url, R"({"data":{)" + members + "}}", settings, message), SUCCESS);
  EXPECT_EQ(settings.user + ":" + settings.password + ":" + settings.ca_file, "bob:p:/ca");
  EXPECT_FALSE(settings.verifies_certificates);
  ASSERT_EQ(ReadSettings(url, "", settings, message), SUCCESS);
  EXPECT_EQ(settings.user, "url-user");
  EXPECT_TRUE(settings.verifies_certificates);
  for (const auto& [request, error] :
       {std::pair{R"({"data":{"type":"webdavs"}})", INVALID_PARAMETER},
        {"{", INVALID_PARAMETER},
        {R"({"data":{"token":"a\r\nX: y"}})", ACCESS_DENIED},
        {R"({"data":{"user":"a","password":"b\nX: y"}})", ACCESS_DENIED}}) {
    EXPECT_EQ(ReadSettings("http://host/", request, settings, message), error) << request;
  }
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
