// Signature Version 4 against AWS's published examples for S3 ("Signature
// calculations for the Authorization header: transferring payload in a
// single chunk"): the storage endpoint's verifier, and the upload library's
// signing.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "S3Signing.h"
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

// The upload library's signing, for the example's request; a default port
// is left out of the host as libcurl leaves it out of its Host line.
TEST(SigV4Examples, UploadSigningMatchesTheExample)
{
    const Bucketput::SigningKeys keys{kAccessKey, kSecret, std::string()};
    const std::string expected = "Authorization: AWS4-HMAC-SHA256 "
                                 "Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                                 "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
                                 "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41";
    for (const char* url :
         {"http://examplebucket.s3.amazonaws.com/test.txt", "http://examplebucket.s3.amazonaws.com:80/test.txt"}) {
        std::vector<std::string> lines;
        std::string error;
        ASSERT_TRUE(Bucketput::SignedHeaderLines("GET", url, {"Range: bytes=0-9"}, kEmptySha, keys,
                                                 "20130524T000000Z", &lines, &error))
            << error;
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "x-amz-date: 20130524T000000Z");
        EXPECT_EQ(lines[2], expected) << url;
    }
    std::vector<std::string> lines;
    std::string error;
    EXPECT_FALSE(Bucketput::SignedHeaderLines("GET", "ftp://host/x", {}, kEmptySha, keys, "20130524T000000Z", &lines,
                                              &error));
    EXPECT_FALSE(Bucketput::SignedHeaderLines("GET", "http://host/x", {"no colon"}, kEmptySha, keys,
                                              "20130524T000000Z", &lines, &error));
}

}  // namespace
