// The lookups' TLS check against a loopback server with a certificate no trust store holds. The
// server speaks TLS through cpp-httplib's OpenSSL layer, which the Windows build has none of.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/outside/net_lookup/net_lookup.h"

namespace rovuqx::net_lookup {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate for 127.0.0.1, which no trust store holds.
struct SelfSigned {
  SelfSigned() : key(EVP_EC_gen("P-256"), &EVP_PKEY_free), cert(X509_new(), &X509_free) {
    X509* c = cert.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), 0);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_set_pubkey(c, key.get());
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(c, name);
    X509_sign(c, key.get(), EVP_sha256());
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
  std::unique_ptr<X509, decltype(&X509_free)> cert;
};

TEST(NetLookupTls, AnUntrustedCertificateIsRefused) {
  const SelfSigned identity;
  httplib::SSLServer server(identity.cert.get(), identity.key.get());
  ASSERT_TRUE(server.is_valid());
  server.Get("/crossref/works", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status": "ok", "message": {"items": []}})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  Options options;
  options.endpoints.crossref = "https://127.0.0.1:" + std::to_string(port) + "/crossref";
  options.timeout = 5000ms;
  const Json result = lookup_isolated("graphs", Json::array({"crossref"}), options);
  server.stop();
  thread.join();
  EXPECT_EQ(result["sources"], Json::array());
  EXPECT_EQ(result["providers"][0]["message"], "安全连接失败（证书或加密握手有误）");
}

}  // namespace
}  // namespace rovuqx::net_lookup
