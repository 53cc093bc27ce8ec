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
  const auto settings = ReadSettings(
      "http://url-user:url-password@host/",
      R"({"data":{"type":"webdav","user":"bob","password":"p","insecure":1,"ca_file":"/ca"}})",
      message);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->user + ":" + settings->password, "bob:p");
  EXPECT_EQ(settings->ca_file, "/ca");
  EXPECT_FALSE(settings->verifies_certificates);
  const auto from_url = ReadSettings("http://url-user:url-password@host/", "", message);
  ASSERT_TRUE(from_url);
  EXPECT_EQ(from_url->user, "url-user");
  EXPECT_TRUE(from_url->verifies_certificates);
  EXPECT_FALSE(ReadSettings("http://host/", R"({"data":{"type":"webdavs"}})", message));
  EXPECT_FALSE(ReadSettings("http://host/", R"({"data":{"token":"a\r\nX: y"}})", message));
  EXPECT_FALSE(ReadSettings("http://host/", "{", message));
}

TEST(TraceTest, SecretsAreCutOutOfWhatIsLogged) {
  EXPECT_EQ(WithoutSecrets("GET /a?sig=secret HTTP/1.1\r\nauthorization: Basic c2VjcmV0\r\n"
                           "Proxy-Authorization: Digest username=\"a\", nonce=\"n\"\r\n"
                           "Set-Cookie: session=secret; Path=/\r\nX: y\r\n"
                           "Location: http://bob:secret@h/x?token=secret\r\n"),
            "GET /a?... HTTP/1.1\r\nauthorization: Basic...\r\n"
            "Proxy-Authorization: Digest...\r\nSet-Cookie: ...\r\nX: y\r\n"
            "Location: http://...@h/x?...\r\n");
  EXPECT_EQ(WithoutSecrets("going to 'https://h/?k=secret' now"), "going to 'https://h/?...' now");
}

}  // namespace
}  // namespace tarn::webdav
