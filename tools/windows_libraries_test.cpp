// The Windows libraries' prefix (scripts/windows-libraries) as the worker uses it: libcurl talks
// HTTP to a loopback server made with cpp-httplib. HTTPS cannot be tried here (no network, no
// certificate the system store trusts); its build is checked through curl's own report.
#include <curl/curl.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

TEST(WindowsLibraries, CurlSpeaksOnlyHttpAndHttpsOverSchannel) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos) << info->ssl_version;
  std::string protocols;
  for (const char* const* p = info->protocols; *p != nullptr; ++p) protocols += std::string(*p) + " ";
  EXPECT_EQ(protocols, "http https ");
  EXPECT_TRUE(info->features & CURL_VERSION_SSL);
  EXPECT_TRUE(info->features & CURL_VERSION_LIBZ);
  EXPECT_FALSE(info->features & CURL_VERSION_IDN);
}

TEST(WindowsLibraries, CurlFetchesFromALoopbackServer) {
  httplib::Server server;
  server.Get("/probe", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("answer to " + request.get_header_value("X-Probe"), "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The socket listens from the bind on: the request waits in its backlog until the loop runs.
  std::thread serving([&] { server.listen_after_bind(); });

  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string body, head;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/probe";
  curl_slist* headers = curl_slist_append(nullptr, "X-Probe: 测试");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  // cpp-httplib compresses text for a client that accepts gzip: curl's zlib undoes it.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  server.stop();
  serving.join();

  EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "answer to 测试");
  EXPECT_NE(head.find("Content-Encoding: gzip"), std::string::npos) << head;
}

}  // namespace
