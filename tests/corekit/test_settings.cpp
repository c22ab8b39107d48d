#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "ChildProcess.h"
#include "TempRoot.h"
#include "pelbo/corekit/HttpSettings.h"
#include "pelbo/corekit/Log.h"

namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

// The first test to touch the settings sees the lazy read of the file in the
// data folder; it must run before anything else reads a value.
TEST(SettingsFirstUse, TheFileInTheDataFolderIsReadOnFirstUse)
{
    TempRoot root;
    WriteFile(root.Path() / "ServiceSettings.ini",
              "[Service]\nrest_url = http://rest.example.test:81\nconnect_timeout_ms=1500\n");
    EXPECT_EQ(Http::GetHttpUrlHead(), L"http://rest.example.test:81");
    EXPECT_EQ(Http::GetConnectTimeoutMs(), 1500u);
    // Read once: a later change of the file is seen only on request.
    WriteFile(root.Path() / "ServiceSettings.ini", "[Service]\nrest_url=http://other\n");
    EXPECT_EQ(Http::GetHttpUrlHead(), L"http://rest.example.test:81");
    EXPECT_NE(Http::LoadSettingsFile(nullptr), 0);
    EXPECT_EQ(Http::GetHttpUrlHead(), L"http://other");
    Http::ResetSettings();
}

TEST(Settings, DefaultsAreLocalPlaceholders)
{
    Http::ResetSettings();
    EXPECT_EQ(Http::GetHttpUrlHead(), L"https://127.0.0.1:8443");
    EXPECT_EQ(Http::GetWSSUrl(), L"wss://127.0.0.1:8443/ws");
    EXPECT_EQ(Http::GetManifestUrl(), L"https://127.0.0.1:8443/upgrade/pelbo-version.json");
    EXPECT_EQ(Http::GetAllowHttpUpdates(), 0);
    EXPECT_EQ(Http::GetOssDomainSuffix(), L".localhost:9000");
    EXPECT_EQ(Http::GetOssPathStyle(), 1);
    EXPECT_EQ(Http::GetCaBundle(), L"");
    EXPECT_EQ(Http::GetConnectTimeoutMs(), 10000u);
    EXPECT_EQ(Http::GetRequestTimeoutMs(), 30000u);
}

TEST(Settings, SettersReplaceValuesUntilReset)
{
    Http::ResetSettings();
    Http::SetHttpUrlHead(L"http://127.0.0.1:5000");
    Http::SetWSSUrl(L"ws://127.0.0.1:5000/ws");
    Http::SetManifestUrl(L"http://127.0.0.1:5000/m.json");
    Http::SetOssDomainSuffix(L".s3.local:9");
    Http::SetOssPathStyle(7);
    Http::SetCaBundle(L"/etc/ca.pem");
    Http::SetConnectTimeoutMs(1);
    Http::SetRequestTimeoutMs(2);
    EXPECT_EQ(Http::GetHttpUrlHead(), L"http://127.0.0.1:5000");
    EXPECT_EQ(Http::GetWSSUrl(), L"ws://127.0.0.1:5000/ws");
    EXPECT_EQ(Http::GetManifestUrl(), L"http://127.0.0.1:5000/m.json");
    EXPECT_EQ(Http::GetOssDomainSuffix(), L".s3.local:9");
    EXPECT_EQ(Http::GetOssPathStyle(), 1);
    EXPECT_EQ(Http::GetCaBundle(), L"/etc/ca.pem");
    EXPECT_EQ(Http::GetConnectTimeoutMs(), 1u);
    EXPECT_EQ(Http::GetRequestTimeoutMs(), 2u);
    EXPECT_EQ(Http::GetOssScheme(), L"http");
    EXPECT_NE(Http::SetOssScheme(L"Https"), 0);
    for (const wchar_t* refused : {L"ftp", L"https:", L"", static_cast<const wchar_t*>(nullptr)})
        EXPECT_EQ(Http::SetOssScheme(refused), 0);
    EXPECT_EQ(Http::GetOssScheme(), L"https");
    Http::SetHttpUrlHead(nullptr);
    EXPECT_EQ(Http::GetHttpUrlHead(), L"");
    Http::ResetSettings();
    EXPECT_EQ(Http::GetHttpUrlHead(), L"https://127.0.0.1:8443");
    EXPECT_EQ(Http::GetOssScheme(), L"http");
    EXPECT_EQ(Http::GetRequestTimeoutMs(), 30000u);
}

TEST(Settings, ParsesTheServiceSectionOnly)
{
    TempRoot root;
    WriteFile(root.Path() / "s.ini",
              "\xEF\xBB\xBF; comment\r\n"
              "# another comment\r\n"
              "[Other]\r\n"
              "rest_url=http://wrong\r\n"
              "[ SERVICE ]\r\n"
              "  REST_URL =  \"https://api.example.test\"  \r\n"
              "wss_url=wss://api.example.test/ws?x=1\r\n"
              "manifest_url=http://cdn.example.test/upgrade/pelbo-version.json\r\n"
              "oss_domain_suffix=.oss.example.test\r\n"
              "oss_path_style=false\r\n"
              "oss_scheme=HTTPS\r\n"
              "allow_http_updates=yes\r\n"
              "ca_bundle=/srv/ca \xe4\xb8\xad.pem\r\n"
              "connect_timeout_ms=2500\r\n"
              "request_timeout_ms=60000\r\n"
              "[Later]\r\n"
              "wss_url=ws://wrong\r\n");
    Http::ResetSettings();
    EXPECT_NE(Http::LoadSettingsFile((root.Wide() + L"/s.ini").c_str()), 0);
    EXPECT_EQ(Http::GetHttpUrlHead(), L"https://api.example.test");
    EXPECT_EQ(Http::GetWSSUrl(), L"wss://api.example.test/ws?x=1");
    EXPECT_EQ(Http::GetManifestUrl(), L"http://cdn.example.test/upgrade/pelbo-version.json");
    EXPECT_EQ(Http::GetOssDomainSuffix(), L".oss.example.test");
    EXPECT_EQ(Http::GetOssPathStyle(), 0);
    EXPECT_EQ(Http::GetOssScheme(), L"https");
    EXPECT_EQ(Http::GetAllowHttpUpdates(), 1);
    EXPECT_EQ(Http::GetCaBundle(), L"/srv/ca \u4e2d.pem");
    EXPECT_EQ(Http::GetConnectTimeoutMs(), 2500u);
    EXPECT_EQ(Http::GetRequestTimeoutMs(), 60000u);
    Http::ResetSettings();
}

TEST(Settings, UpdatesComeOverHttpsUnlessTheSwitchAllowsHttp)
{
    Http::ResetSettings();
    EXPECT_NE(Http::IsUpdateAddressAllowed(L"https://cdn.example.test/i.exe"), 0);
    EXPECT_NE(Http::IsUpdateAddressAllowed(L"HTTPS://cdn.example.test/i.exe"), 0);
    for (const wchar_t* refused : {L"http://cdn.example.test/i.exe", L"HTTP://cdn.example.test/i.exe",
                                   L"ftp://cdn.example.test/i.exe", L"file:///tmp/i.exe", L"https:/x", L"", L"https"})
        EXPECT_EQ(Http::IsUpdateAddressAllowed(refused), 0) << refused;
    EXPECT_EQ(Http::IsUpdateAddressAllowed(nullptr), 0);
    Http::SetAllowHttpUpdates(5);
    EXPECT_EQ(Http::GetAllowHttpUpdates(), 1);
    EXPECT_NE(Http::IsUpdateAddressAllowed(L"http://cdn.example.test/i.exe"), 0);
    EXPECT_EQ(Http::IsUpdateAddressAllowed(L"ftp://cdn.example.test/i.exe"), 0);
    Http::ResetSettings();
    EXPECT_EQ(Http::GetAllowHttpUpdates(), 0);
}

TEST(Settings, BadValuesAndUnknownKeysAreIgnored)
{
    TempRoot root;
    WriteFile(root.Path() / "bad.ini",
              "[Service]\n"
              "connect_timeout_ms=-5\n"
              "request_timeout_ms=99999999999\n"
              "oss_path_style=maybe\n"
              "oss_scheme=ftp\n"
              "no equals sign here\n"
              "unknown_key=1\n"
              "wss_url=ws://kept\n");
    Http::ResetSettings();
    EXPECT_NE(Http::LoadSettingsFile((root.Wide() + L"/bad.ini").c_str()), 0);
    EXPECT_EQ(Http::GetConnectTimeoutMs(), 10000u);
    EXPECT_EQ(Http::GetRequestTimeoutMs(), 30000u);
    EXPECT_EQ(Http::GetOssPathStyle(), 1);
    EXPECT_EQ(Http::GetOssScheme(), L"http");
    EXPECT_EQ(Http::GetWSSUrl(), L"ws://kept");
    Http::ResetSettings();
}

// 0 would mean "never time out"; the ends of each range are taken, a value
// beyond them gives the default (not the value in effect before) and a line
// in the log.
TEST(Settings, TimeoutsOutsideTheirRangeGiveTheDefault)
{
    TempRoot root;
    Util::Log::Close();  // the next line opens the log under this root
    const struct {
        const char* line;
        unsigned connectMs;
        unsigned requestMs;
    } cases[] = {
        {"connect_timeout_ms=0", 10000, 7777},      {"connect_timeout_ms=499", 10000, 7777},
        {"connect_timeout_ms=500", 500, 7777},      {"connect_timeout_ms=120000", 120000, 7777},
        {"connect_timeout_ms=120001", 10000, 7777}, {"request_timeout_ms=0", 7777, 30000},
        {"request_timeout_ms=999", 7777, 30000},    {"request_timeout_ms=1000", 7777, 1000},
        {"request_timeout_ms=600000", 7777, 600000}, {"request_timeout_ms=600001", 7777, 30000},
    };
    const fs::path file = root.Path() / "t.ini";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        WriteFile(file, std::string("[Service]\n") + c.line + "\n");
        Http::ResetSettings();
        Http::SetConnectTimeoutMs(7777);
        Http::SetRequestTimeoutMs(7777);
        EXPECT_NE(Http::LoadSettingsFile((root.Wide() + L"/t.ini").c_str()), 0);
        EXPECT_EQ(Http::GetConnectTimeoutMs(), c.connectMs);
        EXPECT_EQ(Http::GetRequestTimeoutMs(), c.requestMs);
    }
    std::ifstream log(fs::u8path(ToMultiByte(Util::Log::GetLogFilePath().c_str(), CP_UTF8)));
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("(request_timeout_ms): out of range 1000..600000, default 30000 used"), std::string::npos);

    // Set in code, 0 means the default too.
    Http::SetConnectTimeoutMs(0);
    Http::SetRequestTimeoutMs(0);
    EXPECT_EQ(Http::GetConnectTimeoutMs(), 10000u);
    EXPECT_EQ(Http::GetRequestTimeoutMs(), 30000u);
    Http::ResetSettings();
}

TEST(Settings, AFifoInPlaceOfTheFileIsNotWaitedFor)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no FIFOs in the file system (its pipes live apart) and no fork() for the watchdog";
#else
    TempRoot root;
    const fs::path fifo = root.Path() / "ServiceSettings.ini";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    Http::ResetSettings();
    Http::SetHttpUrlHead(L"http://set");
    EXPECT_TRUE(PassesInChild([&root] {
        return Http::LoadSettingsFile(nullptr) == 0 &&
               Http::LoadSettingsFile((root.Wide() + L"/ServiceSettings.ini").c_str()) == 0 &&
               Http::GetHttpUrlHead() == L"http://set";
    }));
    Http::ResetSettings();
#endif
}

TEST(Settings, MissingFileChangesNothing)
{
    TempRoot root;
    Http::ResetSettings();
    Http::SetHttpUrlHead(L"http://set");
    EXPECT_EQ(Http::LoadSettingsFile((root.Wide() + L"/absent.ini").c_str()), 0);
    EXPECT_EQ(Http::LoadSettingsFile(root.Wide().c_str()), 0);
    EXPECT_EQ(Http::GetHttpUrlHead(), L"http://set");
    Http::ResetSettings();
}

std::string ReadLog()
{
    std::ifstream log(fs::u8path(ToMultiByte(Util::Log::GetLogFilePath().c_str(), CP_UTF8)));
    return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
}

TEST(SettingsProxy, AddressesAreKeptInLibcurlsFormOrRefused)
{
    TempRoot root;
    Util::Log::Close();
    Http::ResetSettings();
    EXPECT_EQ(Http::GetProxy(), L"");
    const struct {
        const wchar_t* given;
        const wchar_t* kept;
    } taken[] = {
        {L"http://proxy.example.test:3128", L"http://proxy.example.test:3128"},
        {L"HTTP://Proxy.Example.Test:0080/", L"http://Proxy.Example.Test:80"},
        {L"socks5://10.0.0.1:1080", L"socks5://10.0.0.1:1080"},
        {L"SOCKS5H://[::1]:65535", L"socks5h://[::1]:65535"},
    };
    for (const auto& c : taken) {
        EXPECT_NE(Http::SetProxy(c.given), 0) << c.given;
        EXPECT_EQ(Http::GetProxy(), c.kept);
    }
    for (const wchar_t* refused :
         {L"https://proxy.example.test:443", L"socks4://p:1080", L"proxy.example.test:3128", L"http://proxy:3128/x",
          L"http://proxy:3128?a=1", L"http://proxy", L"http://proxy:", L"http://proxy:0", L"http://proxy:65536",
          L"http://:3128", L"http://pro xy:3128", L"http://[::1:3128", L"http://[zz]:3128", L"http://[::1]3128",
          L"http://alice:Sesame-0pen@proxy:3128", L"socks5://alice@proxy:1080"}) {
        EXPECT_EQ(Http::SetProxy(refused), 0) << refused;
        EXPECT_EQ(Http::GetProxy(), L"socks5h://[::1]:65535") << refused;
    }
    EXPECT_NE(Http::SetProxy(nullptr), 0);
    EXPECT_EQ(Http::GetProxy(), L"");

    Http::SetProxyUser(L"alice");
    Http::SetProxyPassword(L"Sesame-0pen");
    EXPECT_EQ(Http::GetProxyUser(), L"alice");
    EXPECT_EQ(Http::GetProxyPassword(), L"Sesame-0pen");
    Http::SetNoProxy(L" .Example.test:8443 ,, [::1]:80 10.0.0.0/8\t[fe80::1] ");
    EXPECT_EQ(Http::GetNoProxy(), L".Example.test,::1,10.0.0.0/8,fe80::1");
    Http::SetNoProxy(L"a.test, *, b.test");
    EXPECT_EQ(Http::GetNoProxy(), L"*");
    Http::ResetSettings();
    EXPECT_EQ(Http::GetProxyUser(), L"");
    EXPECT_EQ(Http::GetProxyPassword(), L"");
    EXPECT_EQ(Http::GetNoProxy(), L"");

    const std::string log = ReadLog();
    EXPECT_NE(log.find("SetProxy: \"socks4://p:1080\" refused: the scheme is not http, socks5 or socks5h"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("refused: the address holds user info"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sesame"), std::string::npos) << log;
    EXPECT_EQ(log.find("alice"), std::string::npos) << log;
}

TEST(SettingsProxy, FileKeysAreReadAndABadAddressIsIgnoredWithoutShowingIt)
{
    TempRoot root;
    Util::Log::Close();
    WriteFile(root.Path() / "p.ini",
              "[Service]\n"
              "proxy = \"http://proxy.example.test:3128\"\n"
              "proxy_user = alice\n"
              "proxy_password = Sesame-0pen\n"
              "no_proxy = localhost, .corp.test:443\n"
              "proxy = http://bob:Hidden-9word@proxy.example.test:3128\n"
              "proxy = ftp://other:21\n");
    Http::ResetSettings();
    EXPECT_NE(Http::LoadSettingsFile((root.Wide() + L"/p.ini").c_str()), 0);
    EXPECT_EQ(Http::GetProxy(), L"http://proxy.example.test:3128");
    EXPECT_EQ(Http::GetProxyUser(), L"alice");
    EXPECT_EQ(Http::GetProxyPassword(), L"Sesame-0pen");
    EXPECT_EQ(Http::GetNoProxy(), L"localhost,.corp.test");
    EXPECT_EQ(Http::BypassesProxy(L"db.corp.test"), 1);
    EXPECT_EQ(Http::BypassesProxy(L"api.example.test"), 0);

    // An empty value in a later file takes the proxy away again.
    WriteFile(root.Path() / "direct.ini", "[Service]\nproxy =\n");
    EXPECT_NE(Http::LoadSettingsFile((root.Wide() + L"/direct.ini").c_str()), 0);
    EXPECT_EQ(Http::GetProxy(), L"");
    EXPECT_EQ(Http::BypassesProxy(L"api.example.test"), 1);
    Http::ResetSettings();

    const std::string log = ReadLog();
    EXPECT_NE(log.find("line 6 (proxy): the address holds user info"), std::string::npos) << log;
    EXPECT_NE(log.find("line 7 (proxy): the scheme is not http, socks5 or socks5h"), std::string::npos) << log;
    EXPECT_EQ(log.find("Hidden"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sesame"), std::string::npos) << log;
}

// Which way libcurl itself sends a request to host with this no-proxy list:
// the proxy and the host's address are two closed loopback ports, and the
// error names the port it tried.
bool CurlGoesDirect(const std::string& host, const std::string& noProxy)
{
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return false;
    const std::string url = "http://" + host + ":3/";
    char error[CURL_ERROR_SIZE] = "";
    curl_slist* connectTo = curl_slist_append(nullptr, "::127.0.0.1:1");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "http://127.0.0.1:2");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(connectTo);
    return std::string(error).find("port 2 ") == std::string::npos;
}

TEST(SettingsProxy, BypassDecidesAsLibcurlDoes)
{
    Http::ResetSettings();
    EXPECT_EQ(Http::BypassesProxy(L"api.example.test"), 1);  // no proxy at all
    ASSERT_NE(Http::SetProxy(L"http://127.0.0.1:2"), 0);
    EXPECT_EQ(Http::BypassesProxy(nullptr), 0);
    EXPECT_EQ(Http::BypassesProxy(L""), 0);
    const struct {
        const char* host;
        const char* list;
        bool direct;
    } cases[] = {
        {"example.test", "example.test", true},
        {"WWW.Example.Test", "example.test", true},
        {"www.example.test", ".example.test", true},
        {"www.example.test.", "example.test.", true},
        {"notexample.test", "example.test", false},
        {"example.test", "www.example.test", false},
        {"oss-local.localhost", "other.test,localhost", true},
        {"localhost", ".localhost", true},
        {"api.example.test", "*", true},
        {"api.example.test", "a.test, *", true},
        {"api.example.test", "example.test:443", true},
        {"api.example.test", "", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "localhost", false},
        {"127.0.0.10", "127.0.0.1", false},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"[::1]", "::1", true},
        {"[0:0::1]", "[::1]:80", true},
        {"[::2]", "::1", false},
        {"[::ffff:10.1.2.3]", "::ffff:10.1.2.3", true},
        {"[fe80::1:2]", "fe80::/16", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " against \"" + c.list + "\"");
        Http::SetNoProxy(ToWide(c.list, CP_UTF8).c_str());
        EXPECT_EQ(Http::BypassesProxy(ToWide(c.host, CP_UTF8).c_str()), c.direct ? 1 : 0);
        // libcurl is given the list as it is kept, as the transfers give it.
        EXPECT_EQ(CurlGoesDirect(c.host, ToMultiByte(Http::GetNoProxy().GetString(), CP_UTF8)), c.direct);
    }
    // The websocket knows an IPv6 host without its brackets.
    Http::SetNoProxy(L"::1");
    EXPECT_EQ(Http::BypassesProxy(L"::1"), 1);
    Http::ResetSettings();
}

TEST(Settings, CurlInitSucceedsOnceAndAgain)
{
    EXPECT_NE(Util::Curl::Init(), 0);
    EXPECT_NE(Util::Curl::Init(), 0);
}

TEST(SettingsThreaded, ConcurrentReadersAndWriters)
{
    Http::ResetSettings();
    const std::wstring a = L"http://a.example.test";
    const std::wstring b = L"http://b.example.test/with/a/longer/path";
    std::atomic<int> odd{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t % 2 == 0) {
                    Http::SetHttpUrlHead((i % 2 ? a : b).c_str());
                    Http::SetRequestTimeoutMs(static_cast<unsigned>(i));
                } else {
                    const CStringW url = Http::GetHttpUrlHead();
                    if (url != a.c_str() && url != b.c_str() && url != L"https://127.0.0.1:8443")
                        odd.fetch_add(1);
                    Http::GetRequestTimeoutMs();
                    Util::Curl::Init();
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(odd.load(), 0);
    Http::ResetSettings();
}

}  // namespace
