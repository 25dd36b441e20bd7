/*
 * Checks how the error types print and classify themselves: I/O errors built from OS codes or from
 * a kind, context chains, context that is built lazily, the timeout and reset classes, and the
 * panic path. In a chain the contexts come first, newest first, then the error's own message and
 * each source, all joined by ": ". The tests call free functions and error constructors directly
 * and need no shared state or call order.
 */
#include <gtest/gtest.h>

#include <string>

#include "error/error.hpp"
#include "error/panic.hpp"
#include "support/os_codes.hpp"

namespace dovra {
namespace {

using test::access_denied_code;
using test::connection_refused_code;
using test::os_error_text;

TEST(IoErrorText, OsCodeFollowsSystemMessage) {
    EXPECT_EQ(IoError::from_os(access_denied_code).to_string(),
              os_error_text(access_denied_code, "Permission denied (os error 13)"));
    EXPECT_EQ(IoError::from_os(access_denied_code).kind(), IoKind::permission_denied);
    EXPECT_EQ(IoError::from_os(test::not_found_code).kind(), IoKind::not_found);
    // An error built from a kind keeps only its text. It has no OS code, and to_string returns
    // that text exactly.
    auto custom = IoError::with_kind(IoKind::other, "background task failed");
    EXPECT_EQ(custom.to_string(), "background task failed");
    EXPECT_FALSE(custom.os_code().has_value());
}

// The HttpError's sources are printed in the order they were pushed, after its message. The
// contexts are printed in reverse order of adding, so "manifest fetch", added last, leads the
// text.
TEST(ChainText, OutermostContextFirstThenCauseAndSources) {
    HttpError http;
    http.message = "error sending request for url (http://127.0.0.1:1/m.json)";
    http.sources.push_back(ErrorSource::of_text("client error (Connect)"));
    http.sources.push_back(ErrorSource::of_io(IoError::from_os(connection_refused_code)));
    ContextError e(std::move(http));
    e.add_context("[net: connect]");
    e.add_context("manifest fetch");
    EXPECT_EQ(chain_text(e),
              "manifest fetch: [net: connect]: error sending request for url (http://127.0.0.1:1/m.json): "
              "client error (Connect): " +
                  os_error_text(connection_refused_code, "Connection refused (os error 111)"));

    EXPECT_EQ(chain_text(error_msg("plain")), "plain");
    // A JsonError adds " at line L column C" after its message. With position 0, 0 that suffix is
    // left off entirely, as the next check shows.
    EXPECT_EQ(chain_text(ContextError(JsonError{"trailing characters", 1, 3})),
              "trailing characters at line 1 column 3");
    EXPECT_EQ(chain_text(ContextError(JsonError{"no position", 0, 0})), "no position");
}

// make counts its calls. The test can then show that a good result never runs it and a failed one
// runs it exactly once.
TEST(ErrorWithContext, ContextIsMadeOnlyOnFailure) {
    int made = 0;
    auto make = [&] {
        ++made;
        return std::string("create file /games/a.pak");
    };
    Result<int, IoError> good = 7;
    auto r1 = error_with_context(std::move(good), make);
    ASSERT_TRUE(r1.ok());
    EXPECT_EQ(*r1, 7);
    EXPECT_EQ(made, 0);

    Result<void, IoError> bad = fail(IoError::from_os(access_denied_code));
    auto r2 = error_with_context(std::move(bad), make);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(made, 1);
    EXPECT_EQ(chain_text(r2.error()),
              "create file /games/a.pak: " + os_error_text(access_denied_code, "Permission denied (os error 13)"));
}

// Each class accepts either the portable kind or a specific raw code. The raw codes checked with
// EXPECT_FALSE are deliberately outside the class.
TEST(IoErrorClasses, TimeoutAndResetFollowCodesOrKinds) {
    EXPECT_TRUE(io_error_in_timed_out_class(IoError::with_kind(IoKind::timed_out, "timed out")));
    EXPECT_TRUE(io_error_in_timed_out_class(IoError::from_os(10060)));
    // 110 is left to the network tagging's own rule.
    EXPECT_FALSE(io_error_in_timed_out_class(IoError::from_os(110)));
    EXPECT_TRUE(io_error_in_reset_class(IoError::from_os(10054)));
    EXPECT_TRUE(io_error_in_reset_class(IoError::with_kind(IoKind::connection_reset, "reset")));
    EXPECT_FALSE(io_error_in_reset_class(IoError::from_os(104)));
}

// EXPECT_EXIT runs the block in a child process. The hook's stderr line and the exit code 101 are
// checked there, and the test run goes on.
TEST(PanicDeathTest, RunsHookThenExits101) {
    EXPECT_EXIT(
        {
            panic_hook_set([](std::string_view m) { fprintf(stderr, "hook saw <%.*s>\n", int(m.size()), m.data()); });
            panic("broken invariant");
        },
        testing::ExitedWithCode(101), "hook saw <broken invariant>");
}

}  // namespace
}  // namespace dovra
