// Signature Version 4 against AWS's published examples for S3 ("Signature
// calculations for the Authorization header: transferring payload in a
// single chunk"): the storage endpoint's verifier, and libcurl's signing as
// the upload library sets it up.

#include <curl/curl.h>

#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "S3Signing.h"
#include "devserver/DevServer.h"
#include "devserver/SigV4.h"

namespace {

using namespace DevServer::SigV4;

const std::string kAccessKey = "AKIAIOSFODNN7EXAMPLE";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string Sign(const std::string& method, const std::string& target, const std::map<std::string, std::string>& headers,
                 const std::vector<std::string>& signedHeaders, const std::string& payloadHash)
{
    std::string canonical;
    EXPECT_TRUE(CanonicalRequest(method, target, headers, signedHeaders, payloadHash, &canonical));
    return Signature(kSecret, "20130524", "us-east-1", "s3",
                     StringToSign("20130524T000000Z", "20130524/us-east-1/s3/aws4_request", canonical));
}

TEST(SigV4Examples, GetObjectWithRange)
{
    const std::map<std::string, std::string> headers = {{"host", "examplebucket.s3.amazonaws.com"},
                                                        {"range", "bytes=0-9"},
                                                        {"x-amz-content-sha256", kEmptySha},
                                                        {"x-amz-date", "20130524T000000Z"}};
    EXPECT_EQ(Sign("GET", "/test.txt", headers, {"host", "range", "x-amz-content-sha256", "x-amz-date"}, kEmptySha),
              "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4Examples, PutObject)
{
    const std::string body = "Welcome to Amazon S3.";
    const std::string hash = Sha256Hex(body);
    EXPECT_EQ(hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    const std::map<std::string, std::string> headers = {{"date", "Fri, 24 May 2013 00:00:00 GMT"},
                                                        {"host", "examplebucket.s3.amazonaws.com"},
                                                        {"x-amz-content-sha256", hash},
                                                        {"x-amz-date", "20130524T000000Z"},
                                                        {"x-amz-storage-class", "REDUCED_REDUNDANCY"}};
    EXPECT_EQ(Sign("PUT", "/test$file.text", headers,
                   {"date", "host", "x-amz-content-sha256", "x-amz-date", "x-amz-storage-class"}, hash),
              "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(SigV4Examples, QueriesAreSortedAndEncoded)
{
    std::string query;
    ASSERT_TRUE(CanonicalQuery("uploads", &query));
    EXPECT_EQ(query, "uploads=");
    ASSERT_TRUE(CanonicalQuery("uploadId=a%2Fb&partNumber=2", &query));
    EXPECT_EQ(query, "partNumber=2&uploadId=a%2Fb");
    EXPECT_FALSE(CanonicalQuery("x=%zz", &query));
    std::string uri;
    ASSERT_TRUE(CanonicalUri("/a%20b/c~d", &uri));
    EXPECT_EQ(uri, "/a%20b/c~d");
}

TEST(SigV4Examples, ParsesTheAuthorizationHeader)
{
    Authorization auth;
    ASSERT_TRUE(ParseAuthorization(
        "AWS4-HMAC-SHA256 Credential=AK/20130524/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-date, "
        "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41",
        &auth));
    EXPECT_EQ(auth.accessKeyId, "AK");
    EXPECT_EQ(auth.region, "us-east-1");
    EXPECT_EQ(auth.signedHeaders, (std::vector<std::string>{"host", "x-amz-date"}));
    EXPECT_FALSE(ParseAuthorization("AWS4-HMAC-SHA256 Credential=AK/2013/us-east-1/s3, Signature=x", &auth));
    EXPECT_FALSE(ParseAuthorization("Basic QUs6U0s=", &auth));
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl signs through the upload library's own set-up; the request is
// caught by a local server standing in for the example's host.
TEST(SigV4Examples, LibcurlSigningMatchesTheExample)
{
    DevServer::Options options;
    DevServer::Server server(options);
    std::mutex lock;
    std::string authorization;
    server.Route("GET", "/test.txt", [&](const DevServer::HttpRequest& request) {
        std::lock_guard<std::mutex> guard(lock);
        authorization = request.headers.at("authorization");
        return DevServer::HttpResponse();
    });
    ASSERT_TRUE(server.Start());

    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    // The fixed date stands in for the clock, the range is the example's.
    curl_slist* headers = curl_slist_append(nullptr, "Range: bytes=0-9");
    headers = curl_slist_append(headers, "x-amz-date: 20130524T000000Z");
    ASSERT_TRUE(Bucketput::SignRequest(easy, kAccessKey, kSecret, std::string(), kEmptySha, &headers));
    curl_slist* connectTo = curl_slist_append(
        nullptr, ("examplebucket.s3.amazonaws.com:80:127.0.0.1:" + std::to_string(server.Port())).c_str());
    curl_easy_setopt(easy, CURLOPT_URL, "http://examplebucket.s3.amazonaws.com/test.txt");
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    const CURLcode rc = curl_easy_perform(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);
    curl_easy_cleanup(easy);
    ASSERT_EQ(rc, CURLE_OK);

    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

}  // namespace
