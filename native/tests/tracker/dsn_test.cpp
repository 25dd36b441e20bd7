#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tracker/dsn.hpp"
#include "tracker/tracker.hpp"

namespace dovra::platform::tracker {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The origin is what a page's policy must let the page connect to: scheme, host and port.
TEST(DsnParse, AcceptedFormsAndWhereTheirEnvelopesGo) {
    struct Case {
        const char* dsn;
        const char* envelope_url;
        const char* canonical;
        const char* origin;
    };
    const Case cases[] = {
        {"https://0123456789abcdef0123456789abcdef@o12345.ingest.example.io/4501234567890",
         "https://o12345.ingest.example.io/api/4501234567890/envelope/",
         "https://0123456789abcdef0123456789abcdef@o12345.ingest.example.io/4501234567890",
         "https://o12345.ingest.example.io"},
        {"https://key@tracker.example:8443/7", "https://tracker.example:8443/api/7/envelope/",
         "https://key@tracker.example:8443/7", "https://tracker.example:8443"},
        {"https://key@Tracker.Example:443/relay/v1/7", "https://tracker.example/relay/v1/api/7/envelope/",
         "https://key@tracker.example/relay/v1/7", "https://tracker.example"},
        {"http://key@127.0.0.1:9000/sub/42", "http://127.0.0.1:9000/sub/api/42/envelope/", "http://key@127.0.0.1:9000/sub/42",
         "http://127.0.0.1:9000"},
        {"http://key@localhost/42", "http://localhost/api/42/envelope/", "http://key@localhost/42", "http://localhost"},
        {"http://key@127.0.0.1:443/42", "http://127.0.0.1:443/api/42/envelope/", "http://key@127.0.0.1:443/42",
         "http://127.0.0.1:443"},
        {"http://key@[::1]:9000/42", "http://[::1]:9000/api/42/envelope/", "http://key@[::1]:9000/42", "http://[::1]:9000"},
    };
    for (const auto& c : cases) {
        auto d = dsn_parse(c.dsn);
        ASSERT_TRUE(d.ok()) << c.dsn << ": " << d.error();
        EXPECT_EQ(dsn_envelope_url(d.value()), c.envelope_url) << c.dsn;
        EXPECT_EQ(dsn_to_string(d.value()), c.canonical) << c.dsn;
        EXPECT_EQ(dsn_origin(d.value()), c.origin) << c.dsn;
    }
    auto d = dsn_parse("https://abc123@host/1");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->public_key, "abc123");
    EXPECT_EQ(d->project_id, "1");
    EXPECT_EQ(dsn_auth_header(d.value()), "Sentry sentry_version=7, sentry_key=abc123, sentry_client=dovra.native/1.0.1");
}

// Each refused DSN carries the key "sekrit9key" where it has one: no error text may show it.
struct Refused {
    const char* dsn;
    const char* reason;
};
const Refused kRefused[] = {
    {"ftp://sekrit9key@host/42", "scheme is not http or https"},
    {"https://host/42", "no public key"},
    {"https://sekrit9key:pass@host/42", "a secret key is not accepted"},
    {"https://sekrit9key@host/", "no project id"},
    {"https://sekrit9key@host", "no project id"},
    {"https://sekrit9key@host/42/", "no project id"},
    {"https://sekrit9key@host/project", "the project id is not a number"},
    {"https://sekrit9key@host/42?x=1", "a query or fragment is not accepted"},
    {"https://sekrit9key@host/42#f", "a query or fragment is not accepted"},
    {"https://sekrit9key@host:99999/42", "invalid port number"},
    {"https://sek%20rit9key@host/42", "the public key is not made of letters and digits"},
    {"sekrit9key@host/42", "relative URL without a base"},
};

TEST(DsnParse, RefusedFormsSayWhyWithoutTheKey) {
    for (const auto& c : kRefused) {
        auto d = dsn_parse(c.dsn);
        ASSERT_FALSE(d.ok()) << c.dsn;
        EXPECT_EQ(d.error(), c.reason) << c.dsn;
        EXPECT_THAT(d.error(), Not(HasSubstr("sekrit9key")));
    }
}

TEST(TrackerInitDeathTest, MalformedDsnIsABrokenInvariantAndThePanicHidesTheKey) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : {kRefused[0], kRefused[3], kRefused[9]}) {
        TrackerOptions o;
        o.dsn = c.dsn;
        EXPECT_EXIT((void)tracker_init(o), ::testing::ExitedWithCode(101),
                    AllOf(HasSubstr(std::string("the error tracker's DSN is not valid: ") + c.reason),
                          Not(HasSubstr("sekrit9key"))))
            << c.dsn;
    }
}

}  // namespace
}  // namespace dovra::platform::tracker
