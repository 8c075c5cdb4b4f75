#include "vek/service/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/https_peer.hpp"
#include "support/scoped.hpp"
#include "support/temp_dir.hpp"
#include "vek/service/registry_login.hpp"
#include "vek/service/registry_manifests.hpp"

namespace vek::service {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

struct ClientTest : ::testing::Test {
  static inline std::unique_ptr<testing::TempDir> dir;
  static inline std::unique_ptr<testing::TestCA> ca;
  static void SetUpTestSuite() {
    dir = std::make_unique<testing::TempDir>();
    ca = std::make_unique<testing::TestCA>(dir->Path());
  }
  static void TearDownTestSuite() {
    ca.reset();
    dir.reset();
  }
  void SetUp() override { ASSERT_TRUE(ca->Ok) << "openssl could not make the test certificates"; }

  base::Env env() const {
    return base::Env(std::map<std::string, std::string>{{"SSL_CERT_FILE", ca->CAFile.string()}});
  }
  HTTPClient client(std::shared_ptr<const Proxy> proxy = nullptr, std::chrono::nanoseconds timeout = 5s) const {
    return NewHTTPClient(
        {WithTransport(NewTransport(std::move(proxy), env())), WithoutRedirect(), WithTimeout(timeout)});
  }
};

TEST_F(ClientTest, SendsCanonicalHeadersAndTheBody) {
  testing::HttpsPeer peer(*ca);
  peer.Answer([](const testing::Received&) { return Reply{200, "{\"version\":\"1\"}"}; });
  auto post = client().POST(std::nullopt, peer.URL() + "/job", GetHeadersForScheduler(),
                            "{\"status\": 0, \"message\": \"OK\"}");
  ASSERT_TRUE(post) << post.error().Text();
  EXPECT_EQ(post->StatusCode, 200);
  EXPECT_EQ(post->Body, "{\"version\":\"1\"}");
  auto get = client().GET(std::nullopt, peer.URL() + "/stations/latest", GetBasicHeaders());
  ASSERT_TRUE(get);
  auto received = peer.Requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].Method, "POST");
  EXPECT_EQ(received[0].Body, "{\"status\": 0, \"message\": \"OK\"}");
  EXPECT_EQ(received[0].Get("Content-Length"), "30");
  // Never HTTP/2, whose header names are lower case.
  for (const auto& protocol : peer.OfferedProtocols()) EXPECT_NE(protocol, "h2");
  bool canonical = false;
  for (const auto& [name, value] : received[0].Headers) canonical |= name == "Vira-Jobid";
  EXPECT_TRUE(canonical);
  EXPECT_EQ(received[1].Method, "GET");
  EXPECT_EQ(received[1].Target, "/stations/latest");
  EXPECT_EQ(received[1].Get("Content-Type"), "application/json");
}

TEST_F(ClientTest, HeadCarriesNoHeadersAndRedirectsComeBack) {
  testing::HttpsPeer peer(*ca);
  peer.Answer([&](const testing::Received& r) {
    if (r.Target == "/moved") return Reply{301, "", {{"Location", "/elsewhere"}}};
    return Reply{401, "no"};
  });
  auto head = client().HEAD(peer.URL(), GetHeadersForScheduler());
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->StatusCode, 401);  // a status is never judged here
  auto moved = client().GET(std::nullopt, peer.URL() + "/moved", EmptyHeaders());
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->StatusCode, 301);
  auto received = peer.Requests();
  ASSERT_EQ(received.size(), 2u);  // nothing went to /elsewhere
  EXPECT_EQ(received[0].Method, "HEAD");
  EXPECT_FALSE(received[0].Has("Vira-Jobid"));
  EXPECT_FALSE(received[0].Has("Content-Type"));
}

// A streamed GET: a 200 answer's body goes to the sink whole and nowhere else, another status's
// stays in the answer, a sink that refuses ends the transfer with an error, and a redirect to
// another server is followed without the request's Authorization.
TEST_F(ClientTest, AStreamedBodyGoesToItsSinkAndTheLoginStaysWithItsServer) {
  const std::string blob(3 << 20, 'b');
  testing::HttpsPeer storage(*ca);
  storage.Answer([&](const testing::Received&) { return Reply{200, blob}; });
  testing::HttpsPeer registry(*ca);
  registry.Answer([&](const testing::Received& r) {
    if (r.Target == "/moved") return Reply{307, "", {{"Location", storage.URL() + "/blob"}}};
    if (r.Target == "/blob") return Reply{200, blob};
    return Reply{404, "not here"};
  });
  std::string got;
  auto sink = [&got](std::string_view piece) {
    got += piece;
    return true;
  };
  const Headers login{{"Authorization", "Basic c2VjcmV0"}};
  auto whole = client().GETStream(std::nullopt, registry.URL() + "/blob", login, sink);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->StatusCode, 200);
  EXPECT_EQ(whole->Body, "");
  EXPECT_EQ(got, blob);

  got.clear();
  auto missing = client().GETStream(std::nullopt, registry.URL() + "/nothing", login, sink);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->StatusCode, 404);
  EXPECT_EQ(missing->Body, "not here");
  EXPECT_EQ(got, "");

  std::size_t taken = 0;
  auto refused = client().GETStream(std::nullopt, registry.URL() + "/blob", login, [&taken](std::string_view piece) {
    taken += piece.size();
    return taken < 100000;
  });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("refused"), std::string::npos) << refused.error().Text();
  EXPECT_LT(taken, blob.size());

  const HTTPClient following = NewHTTPClient({WithTransport(NewTransport(nullptr, env())), WithTimeout(5s)});
  got.clear();
  auto moved = following.GETStream(std::nullopt, registry.URL() + "/moved", login, sink);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->StatusCode, 200);
  EXPECT_EQ(got, blob);
  auto atStorage = storage.Requests();
  ASSERT_EQ(atStorage.size(), 1u);
  EXPECT_FALSE(atStorage[0].Has("Authorization"));
  EXPECT_TRUE(registry.Requests().back().Has("Authorization"));
}

TEST_F(ClientTest, TimeLimitsEndSilentPeers) {
  testing::HttpsPeer silent(*ca);
  silent.Answer([](const testing::Received&) { return Reply{200, "", {}, true}; });
  auto start = std::chrono::steady_clock::now();
  auto r = client(nullptr, 700ms).GET(std::nullopt, silent.URL(), EmptyHeaders());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r);
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 5s);

  // The caller's deadline wins when it is earlier.
  start = std::chrono::steady_clock::now();
  r = client(nullptr, 30s).POST(std::chrono::steady_clock::now() + 300ms, silent.URL(), GetBasicHeaders(), "");
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A peer that accepts but never speaks TLS is ended by the handshake limit.
  testing::HttpsPeer mute(*ca, testing::HttpsPeer::Mode::SilentTcp);
  Transport t = NewTransport(nullptr, env());
  t.TLSHandshakeTimeout = 1s;
  start = std::chrono::steady_clock::now();
  r = NewHTTPClient({WithTransport(t), WithoutRedirect()}).GET(std::nullopt, mute.URL(), EmptyHeaders());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("TLS handshake timeout"), std::string::npos) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ClientTest, UntrustedServersAndBadUrlsAreErrors) {
  testing::HttpsPeer peer(*ca);
  auto untrusted = NewHTTPClient({WithTransport(NewTransport(nullptr, base::Env())), WithTimeout(5s)});
  EXPECT_FALSE(untrusted.GET(std::nullopt, peer.URL(), EmptyHeaders()));
  EXPECT_FALSE(client().GET(std::nullopt, "ht!tp://bad url", EmptyHeaders()));
  EXPECT_TRUE(peer.Requests().empty());
}

struct ClientPeer : ClientTest {};  // a real tinyproxy

TEST_F(ClientPeer, ThroughARealProxyWithCredentialsOnlyWhenBothAreSet) {
  testing::TempDir proxyDir;
  testing::TinyProxy tiny(proxyDir.Path(), "vek", "s3cret");
  ASSERT_TRUE(tiny.Ok()) << "tinyproxy did not start";
  testing::HttpsPeer peer(*ca);
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(tiny.Port());

  // The environment's proxy variables never apply: they point nowhere.
  std::optional<testing::ScopedEnv> httpsProxy(std::in_place, "HTTPS_PROXY", "http://127.0.0.1:1");
  std::optional<testing::ScopedEnv> noProxy(std::in_place, "NO_PROXY", "127.0.0.1");
  auto withCredentials = std::make_shared<Proxy>(*NewProxy(proxyURL, "vek", "s3cret"));
  auto ok = client(withCredentials).GET(std::nullopt, peer.URL() + "/through", EmptyHeaders());
  auto userOnly = std::make_shared<Proxy>(*NewProxy(proxyURL, "vek", ""));
  auto refused = client(userOnly).GET(std::nullopt, peer.URL() + "/refused", EmptyHeaders());
  auto direct = client().GET(std::nullopt, peer.URL() + "/direct", EmptyHeaders());
  // The record's NO_PROXY entries are reached straight, past a proxy that answers nothing.
  auto nowhere = std::make_shared<Proxy>(*NewProxy("http://127.0.0.1:1", "vek", "s3cret"));
  nowhere->NoProxy = "localhost,127.0.0.0/8,::1";
  auto bypassed = client(nowhere).GET(std::nullopt, peer.URL() + "/bypassed", EmptyHeaders());
  httpsProxy.reset();
  noProxy.reset();

  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->StatusCode, 200);
  EXPECT_FALSE(refused);  // sent without credentials; the proxy refuses the tunnel
  ASSERT_TRUE(direct) << direct.error().Text();
  ASSERT_TRUE(bypassed) << bypassed.error().Text();
  std::vector<std::string> targets;
  for (const auto& r : peer.Requests()) targets.push_back(r.Target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/through", "/direct", "/bypassed"}));
  EXPECT_EQ(testing::ReadFile(proxyDir / "tinyproxy.log").find("s3cret"), std::string::npos);
}

TEST(HTTPHelpers, LogTextUrlsAndHeaderNames) {
  Response notFound{404, {}, "not found"};
  EXPECT_EQ(PrepareHttpLogMessage("https://api.example/v3/stations/start-install?token=abc-123", notFound),
            "URL: https://api.example/v3/stations/start-install?token=***, ResponseStatus 404, body: not found");
  EXPECT_EQ(MaskToken("https://h/x?a=1&token=t%26k&b=2"), "https://h/x?a=1&token=***&b=2");
  EXPECT_EQ(MaskToken("https://h/x"), "https://h/x");
  struct Case {
    const char* url;
    const char* path;
    const char* want;
  } cases[] = {{"https://h/v3", "/stations/latest", "https://h/v3/stations/latest"},
               {"https://h/v3", "stations/latest", "https://h/v3/stations/latest"},
               {"https://h/v3", "//double", "https://h/v3//double"}};
  for (const auto& c : cases) EXPECT_EQ(GetUrl(c.url, c.path), c.want);
  EXPECT_EQ(CanonicalHeaderKey("vira-jobid"), "Vira-Jobid");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-type"), "Content-Type");
}

}  // namespace
}  // namespace vek::service

namespace vek::service {
namespace {

// The registry's answers to the login check: a plain registry (Basic), one that hands out
// tokens (Bearer, its realm asked with the same login), and answers that do not tell.
TEST_F(ClientTest, TheRegistryLoginIsCheckedAsTheEngineWouldLogIn) {
  testing::HttpsPeer peer(*ca);
  const std::string realm = peer.URL() + "/token";
  struct Case {
    const char* what;
    int v2;
    std::string challenge;
    int token;
    Login want;
    std::size_t requests;
  } cases[] = {
      {"taken at /v2/", 200, "", 0, Login::Accepted, 1},
      {"refused by a plain registry", 401, "Basic realm=\"registry\"", 0, Login::Refused, 1},
      {"a token for the login", 401, "Bearer realm=\"" + realm + "\",service=\"reg.example\"", 200, Login::Accepted, 2},
      {"no token for the login", 401, "Bearer realm=\"" + realm + "\",service=\"reg.example\"", 401, Login::Refused, 2},
      {"a token service without TLS is not sent the login", 401, "Bearer realm=\"http://127.0.0.1:1/token\"", 0,
       Login::Inconclusive, 1},
      {"not a registry API", 404, "", 0, Login::Inconclusive, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t before = peer.Requests().size();
    peer.Answer([&](const testing::Received& r) {
      if (r.Target.starts_with("/token")) return Reply{c.token, "{}"};
      Reply reply{c.v2, "{}"};
      if (!c.challenge.empty()) reply.Headers["WWW-Authenticate"] = c.challenge;
      return reply;
    });
    auto login = CheckRegistryLogin(client(), std::nullopt, peer.URL() + "/", "station-7", "pa:ss w0rd");
    ASSERT_TRUE(login) << login.error().Text();
    EXPECT_EQ(*login, c.want);
    auto all = peer.Requests();
    std::vector<testing::Received> received(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(received.size(), c.requests);
    EXPECT_EQ(received[0].Target, "/v2/");
    for (const auto& r : received) EXPECT_EQ(r.Get("Authorization"), "Basic c3RhdGlvbi03OnBhOnNzIHcwcmQ=");
    if (c.requests == 2) {
      EXPECT_EQ(received[1].Target, "/token?account=station-7&service=reg.example");
    }
  }
}

// A blob the registry hands to its storage: the installer's client follows no redirect by
// itself, so the reader follows the storage's URL, and the login stays with the registry.
TEST_F(ClientTest, ABlobIsFetchedFromTheRegistrysStorageWithoutItsLogin) {
  const std::string blob(200000, 'z');
  testing::HttpsPeer storage(*ca);
  storage.Answer([&](const testing::Received&) { return Reply{200, blob}; });
  testing::HttpsPeer registry(*ca);
  registry.Answer([&](const testing::Received& r) {
    if (r.Target == "/v2/vek/cbot/blobs/sha256:aa")
      return Reply{307, "", {{"Location", storage.URL() + "/signed?grant=1"}}};
    return Reply{404, "{\"errors\":[{\"code\":\"BLOB_UNKNOWN\"}]}"};
  });
  ManifestReader reader(client(), registry.URL(), "station-7", "pa:ss");
  std::string got;
  auto fetched = reader.FetchBlob(std::nullopt, "vek/cbot", "sha256:aa", [&got](std::string_view piece) {
    got += piece;
    return true;
  });
  ASSERT_TRUE(fetched) << fetched.error().Text();
  EXPECT_EQ(got, blob);
  ASSERT_EQ(storage.Requests().size(), 1u);
  EXPECT_FALSE(storage.Requests()[0].Has("Authorization"));
  EXPECT_TRUE(registry.Requests()[0].Has("Authorization"));
  auto missing = reader.FetchBlob(std::nullopt, "vek/cbot", "sha256:bb", [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("the registry answered 404"), std::string::npos) << missing.error().Text();
}

TEST(ImageReferenceTest, SplitsRegistryRepositoryAndTag) {
  struct Case {
    const char* text;
    const char* registry;
    const char* repository;
    const char* reference;
  } cases[] = {
      {"registry.example/vek/redis:6", "registry.example", "vek/redis", "6"},
      {"localhost:5000/redis", "localhost:5000", "redis", "latest"},
      {"localhost/redis:7.2", "localhost", "redis", "7.2"},
      {"library/redis:6", "", "library/redis", "6"},  // no host: the engine's default registry
      {"reg.example:443/a/b@sha256:ab12", "reg.example:443", "a/b", "sha256:ab12"},
      {"reg.example:443/a/b:6@sha256:ab12", "reg.example:443", "a/b", "sha256:ab12"},  // pinned, the tag beside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto image = ParseImageReference(c.text);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->Registry, c.registry);
    EXPECT_EQ(image->Repository, c.repository);
    EXPECT_EQ(image->Reference, c.reference);
  }
  // Nothing that would lead the manifest's URL elsewhere.
  for (const char* bad :
       {"", "reg.example/", "reg.example/a//b:1", "a b:1", "reg.example/../x:1", "reg.example/a@../../b",
        "reg.example/a@sha256:1?x=1", "reg.example/a?b:1", "reg.example/a#b", "reg.example/a:%2e%2e"})
    EXPECT_FALSE(ParseImageReference(bad)) << bad;
}

// A multi-platform image is weighed by the host's entry; a registry that hands out tokens is
// asked for a pull token of the repository once, and the login goes only to its HTTPS realm.
TEST_F(ClientTest, AnImageIsWeighedFromItsManifestForThePlatform) {
  testing::HttpsPeer peer(*ca);
  const std::string realm = peer.URL() + "/token";
  const std::string index = R"({"schemaVersion":2,"manifests":[
      {"digest":"sha256:arm","size":9,"platform":{"os":"linux","architecture":"arm64","variant":"v8"}},
      {"digest":"sha256:amd","size":9,"platform":{"os":"linux","architecture":"amd64"}}]})";
  const std::string image = R"({"schemaVersion":2,"config":{"digest":"sha256:c","size":100},
      "layers":[{"digest":"sha256:l1","size":1000},{"digest":"sha256:l2","size":20000}]})";
  peer.Answer([&](const testing::Received& r) {
    if (r.Target.starts_with("/token")) return Reply{200, R"({"token":"pull-token-1"})"};
    if (r.Get("Authorization") != "Bearer pull-token-1") {
      Reply challenge{401, "{}"};
      challenge.Headers["WWW-Authenticate"] = "Bearer realm=\"" + realm + "\",service=\"reg.example\"";
      return challenge;
    }
    if (r.Target == "/v2/vek/redis/manifests/6") return Reply{200, index};
    if (r.Target == "/v2/vek/redis/manifests/sha256:amd") return Reply{200, image};
    if (r.Target == "/v2/vek/solo/manifests/1")
      return Reply{200, R"({"schemaVersion":2,"manifests":[
        {"digest":"sha256:s","platform":{"os":"windows","architecture":"amd64"}}]})"};
    return Reply{404, "{}"};
  });
  ManifestReader reader(client(), peer.URL() + "/", "station-7", "pa:ss w0rd", Platform{"linux", "amd64", ""});
  auto blobs = reader.Read(std::nullopt, {"", "vek/redis", "6"});
  ASSERT_TRUE(blobs) << blobs.error().Text();
  EXPECT_EQ(*blobs, (Blobs{{"sha256:c", 100}, {"sha256:l1", 1000}, {"sha256:l2", 20000}}));
  auto received = peer.Requests();
  ASSERT_EQ(received.size(), 4u);  // challenged, token, index, image
  EXPECT_EQ(received[0].Get("Authorization"), "Basic c3RhdGlvbi03OnBhOnNzIHcwcmQ=");
  EXPECT_EQ(received[1].Target, "/token?account=station-7&service=reg.example&scope=repository%3Avek%2Fredis%3Apull");
  EXPECT_NE(received[2].Get("Accept").find("application/vnd.oci.image.index.v1+json"), std::string::npos);

  auto none = reader.Read(std::nullopt, {"", "vek/solo", "1"});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("no entry for linux/amd64"), std::string::npos) << none.error().Text();
  EXPECT_TRUE(none.error().Absent);
  auto missing = reader.Read(std::nullopt, {"", "vek/redis", "7"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("answered 404"), std::string::npos) << missing.error().Text();
  EXPECT_TRUE(missing.error().Absent);
  // A registry that cannot tell says nothing of the image.
  peer.Answer([](const testing::Received&) { return Reply{500, "{}"}; });
  ManifestReader failing(client(), peer.URL() + "/", "station-7", "pw", Platform{"linux", "amd64", ""});
  auto unknown = failing.Read(std::nullopt, {"", "vek/redis", "6"});
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().Absent) << unknown.error().Text();
}

}  // namespace
}  // namespace vek::service
