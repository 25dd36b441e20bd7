// download_update: the checks that refuse it, the download gate around the detached task, and the
// hand-over of the cached manifest, with the real download task against a loopback server.

#include <gmock/gmock.h>

#include <condition_variable>

#include "lib/download.hpp"
#include "manifest/json_io.hpp"
#include "net_fixture.hpp"

namespace dovra::lib_test {
namespace {

using testing::IsEmpty;
using testing::StartsWith;

using test_support::Event;
using test_support::RecordingSink;

// Exercises download_update end to end. Each call runs the command on the fixture's runtime
// against the loopback update server, and every call in a test shares one CachedManifest and one
// DownloadGate, so each call sees what earlier ones left. A call returns once its checks pass and
// the detached task is started; the task's outcome arrives only as events on the RecordingSink.
// Tests therefore wait for the sink's final event and then for the gate to clear. game() fixes the
// running-game answer, while an empty test leaves it to the real process table.
class DownloadUpdate : public NetTest {
protected:
    // Without a game_running test the real process table decides.
    Result<void, std::string> call(std::shared_ptr<RecordingSink> sink, lib::GameRunningTest game_running) {
        return run(lib::download_update(std::move(sink), cache_, gate_, reporter_.fn(), server().urls(),
                                        std::move(game_running)));
    }
    static lib::GameRunningTest game(bool running) {
        return [running] { return running; };
    }
    bool gate_freed() {
        // Polled rather than read once, because the detached task frees the gate on its own thread
        // and gives the test nothing to wait on.
        return wait_until([&] { return !gate_.is_set(); });
    }

    lib::CachedManifest cache_;
    lib::DownloadGate gate_;
};

TEST_F(DownloadUpdate, SecondCallRefusedWhileTheTaskRunsAndAcceptedAfterItsFinalEvent) {
    // Holding the manifest keeps the first task alive, so the gate is still set when the second
    // call is checked.
    server().hold();  // the task's manifest request waits
    auto first = std::make_shared<RecordingSink>();
    auto r = call(first, game(false));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(gate_.is_set());

    auto second = std::make_shared<RecordingSink>();
    r = call(second, game(false));
    ASSERT_FALSE(r.ok());
    // With no game running, the gate is what refuses, and it does so before any sink or reporter
    // sees the call.
    EXPECT_EQ(r.error(), "UPDATE_ALREADY_RUNNING: an update is already in progress");
    // The running game is tested first, even while a download runs.
    r = call(second, game(true));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "GAME_RUNNING: close Dovra before installing an update");
    // Only the GAME_RUNNING text was reported, so the earlier UPDATE_ALREADY_RUNNING refusal left
    // no report.
    EXPECT_EQ(reporter_.texts(), std::vector<std::string>{r.error()});  // the refusal by the gate is not reported
    EXPECT_TRUE(gate_.is_set());

    // No manifest was cached, so the task fetched one: the server refuses it.
    server().release();
    // The server's default manifest status is 404, so the first task ends in download:error. Its
    // payload is the error text as a JSON string, hence the leading quote.
    ASSERT_TRUE(first->wait_final());
    const Event final_event = *first->final_event();
    EXPECT_EQ(final_event.name, "download:error");
    EXPECT_THAT(final_event.payload, StartsWith("\"HTTP status client error (404 Not Found) for url ("));
    EXPECT_EQ(first->events().size(), 1u);  // no progress before a failed fetch
    EXPECT_THAT(reporter_.texts().back(), StartsWith("HTTP status client error (404 Not Found)"));
    EXPECT_TRUE(second->events().empty());
    ASSERT_TRUE(gate_freed());

    auto third = std::make_shared<RecordingSink>();
    r = call(third, game(false));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(third->wait_final());
    EXPECT_TRUE(gate_freed());
    // The first and third tasks each fetched, since the cache stayed empty. The two refused calls
    // never reached the server.
    EXPECT_EQ(server().manifest_requests(), 2u);
}

TEST_F(DownloadUpdate, CachedManifestIsHandedToTheTaskAndUsedWithoutAFetch) {
    const Release release = small_release("1.3.0");
    server().add_release_files(release);
    // Stored before the call so that download_update takes it and passes it to the task.
    cache_.store(release.manifest);

    auto sink = std::make_shared<RecordingSink>();
    auto r = call(sink, game(false));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(cache_.peek(), std::nullopt);  // taken out at once

    ASSERT_TRUE(sink->wait_final());
    const auto events = sink->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "download:complete");
    // download:complete carries no data, so its payload is the JSON null.
    EXPECT_EQ(events.back().payload, "null");
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].name, "download:progress");
    EXPECT_EQ(server().manifest_requests(), 0u);
    EXPECT_EQ(slurp(root() / release.file_path), release.file_body);
    // small_release sets both version and base version to 1.3.0, and both reach the local version
    // file.
    EXPECT_EQ(manifest::read_local_version(root()), (manifest::LocalVersion{"1.3.0", "1.3.0"}));
    EXPECT_THAT(reporter_.texts(), IsEmpty());
    EXPECT_TRUE(gate_freed());
}

TEST_F(DownloadUpdate, RunningGameRefusesAndLeavesGateAndCache) {
    const Manifest cached = small_release("1.3.0").manifest;
    cache_.store(cached);
    FakeGameProcess game_process("/opt/games/Dovra/Binaries/Win64/DovraClient-Win64-Shipping.exe");

    auto sink = std::make_shared<RecordingSink>();
    // An empty GameRunningTest lets the real process table decide, and FakeGameProcess puts the
    // game's name there.
    auto r = call(sink, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "GAME_RUNNING: close Dovra before installing an update");
    EXPECT_EQ(reporter_.texts(), std::vector<std::string>{r.error()});
    // The game check comes before the gate is taken and the cache emptied, so a refusal leaves
    // both as they were.
    EXPECT_FALSE(gate_.is_set());
    EXPECT_EQ(cache_.peek(), cached);
    EXPECT_TRUE(sink->events().empty());
}

TEST_F(DownloadUpdate, NoKnownFolderRefusesAndLeavesGateAndCache) {
    const Manifest cached = small_release("1.3.0").manifest;
    cache_.store(cached);
    // Without the known folder there is no install root; this refusal also comes before the gate
    // and the cache are touched.
    no_known_folder();

    auto sink = std::make_shared<RecordingSink>();
    auto r = call(sink, game(false));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Cannot determine local app data directory");
    EXPECT_EQ(reporter_.texts(), std::vector<std::string>{r.error()});
    EXPECT_FALSE(gate_.is_set());
    EXPECT_EQ(cache_.peek(), cached);
    EXPECT_TRUE(sink->events().empty());
}

}  // namespace
}  // namespace dovra::lib_test
