/*
 * Checks the kubeconfig document by parsing it back, and the reading of token Secrets by feeding
 * in filled, partly filled and malformed data. secretWith wraps each data object in an otherwise
 * constant Secret, so the cases differ only in what the code under test reads. The last test looks
 * at the error text, which has to identify the Secret and key without repeating the value.
 */
#include "register/kubeconfig_doc.h"

#include <gtest/gtest.h>

#include "kube/encoding.h"
#include "kube/kubeconfig.h"

namespace lumadm::registration {
namespace {

using nlohmann::json;

// Only the bytes matter, as no test parses it as a certificate; its line breaks show that
// multi-line text survives encoding.
constexpr char kPem[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

json secretWith(json data) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", "lumidor-secret"}, {"namespace", "lumidor"}}},
          {"type", "kubernetes.io/service-account-token"},
          {"data", std::move(data)}};
}

TEST(KubeconfigDocument, ReadsBackAsOneClusterUserAndContext) {
  TokenCredentials creds{"eyJhbGciOi.payload.sig", kPem};
  auto doc = BuildKubeconfig("prod-east", "https://10.0.0.1:6443", creds);
  ASSERT_TRUE(doc) << doc.error().message;

  auto cfg = kube::ParseKubeConfig(*doc, "stored", "/");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->current_context, "prod-east");
  ASSERT_EQ(cfg->clusters.size(), 1u);
  ASSERT_EQ(cfg->users.size(), 1u);
  ASSERT_EQ(cfg->contexts.size(), 1u);
  const kube::KubeCluster& cluster = cfg->clusters.at("prod-east");
  EXPECT_EQ(cluster.server, "https://10.0.0.1:6443");
  // The document holds base64 while the parsed field is compared with the plain PEM, so this
  // covers encoding and decoding together.
  EXPECT_EQ(cluster.certificate_authority_data, kPem);
  EXPECT_EQ(cfg->users.at("prod-east").token, "eyJhbGciOi.payload.sig");
  const kube::KubeContext& ctx = cfg->contexts.at("prod-east");
  EXPECT_EQ(ctx.cluster, "prod-east");
  EXPECT_EQ(ctx.user, "prod-east");
  // BuildKubeconfig writes no namespace into the context.
  EXPECT_EQ(ctx.namespace_, "");
  EXPECT_TRUE(doc->starts_with("apiVersion: v1\nkind: Config\n")) << *doc;
}

TEST(KubeconfigDocument, TokenCredentials) {
  const std::string token = Base64Encode("tok");
  const std::string ca = Base64Encode(kPem);
  struct Case {
    const char* name;
    json data;
    bool filled;
  };
  const Case cases[] = {
      {"not filled yet", json::object(), false},
      {"token only", {{"token", token}}, false},
      {"ca only", {{"ca.crt", ca}}, false},
      {"empty token", {{"token", ""}, {"ca.crt", ca}}, false},
      {"not a string", {{"token", 7}, {"ca.crt", ca}}, false},
      {"filled", {{"token", token}, {"ca.crt", ca}, {"namespace", Base64Encode("lumidor")}}, true},
  };
  for (const Case& c : cases) {
    json secret = secretWith(c.data);
    // The numeric token in "not a string" must count as absent instead of raising a JSON type
    // error.
    EXPECT_EQ(HasTokenCredentials(secret), c.filled) << c.name;
  }
  // Here the whole "data" member is missing, not just its keys.
  EXPECT_FALSE(HasTokenCredentials(json{{"kind", "Secret"}}));

  auto creds = TokenCredentialsFrom(secretWith({{"token", token}, {"ca.crt", ca}}));
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->token, "tok");
  EXPECT_EQ(creds->ca_pem, kPem);
}

TEST(KubeconfigDocument, UndecodableDataNamesTheSecretNotItsContent) {
  // '!' is outside the base64 alphabet, so the token cannot be decoded; the CA is valid, which
  // leaves the token as the only cause of failure.
  auto creds = TokenCredentialsFrom(secretWith({{"token", "s3cr3t!!not-base64"}, {"ca.crt", Base64Encode(kPem)}}));
  ASSERT_FALSE(creds);
  EXPECT_NE(creds.error().message.find("lumidor/lumidor-secret"), std::string::npos) << creds.error().message;
  EXPECT_NE(creds.error().message.find("\"token\""), std::string::npos) << creds.error().message;
  EXPECT_EQ(creds.error().message.find("s3cr3t"), std::string::npos) << creds.error().message;
}

}  // namespace
}  // namespace lumadm::registration
