// Writes stay inside the install root: nothing between the root and a written path may be a link.

#include "engine_fs/fs_fixture.hpp"
#include "error/error.hpp"
#include "updater/link_safety.hpp"
#include "updater/verify.hpp"

namespace dovra::updater::fs_test {
namespace {

const std::string kLink(UNSAFE_LINK_IN_TREE);
const std::string kOutside(UNSAFE_OUTSIDE_ROOT);

// "" for success, else the chain text.
std::string outcome(const Res<void>& r) { return r ? std::string() : chain_text(r.error()); }

class LinkSafety : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        root = dir / "root";
        outside = dir / "outside";
        fs::create_directories(root / "Game" / "Content");
        fs::create_directories(outside);
        write_bytes(root / "Game" / "Content" / "base.pak", "pak");
        write_bytes(root / "plain.txt", "txt");
        write_bytes(outside / "target.bin", "outside");
    }

    std::string check(const fs::path& path) { return outcome(run(ensure_no_link_in_path(root, path))); }

    fs::path root;
    fs::path outside;
};

TEST_F(LinkSafety, PathsWithoutLinks) {
    EXPECT_EQ(check(root), "");
    EXPECT_EQ(check(root / "Game" / "Content" / "base.pak"), "");
    EXPECT_EQ(check(root / "Game" / "Content"), "");
    // Nothing below a missing component is queried, so deeper names do not matter.
    EXPECT_EQ(check(root / "missing" / "deeper" / "file.bin"), "");
    EXPECT_EQ(check(root / "Game" / "missing.pak"), "");
    EXPECT_EQ(check(root / "Game" / "missing.pak.dovra_dl"), "");
}

TEST_F(LinkSafety, ALinkAnywhereOnTheWayIsRefused) {
    struct Case {
        const char* name;
        fs::path link;    // made below the root
        fs::path target;  // where it points
        bool directory;
        fs::path checked;
    };
    const std::vector<Case> cases = {
        {"first component, pointing outside", root / "Mods", outside, true, root / "Mods" / "x.pak"},
        {"middle component, pointing inside", root / "Game" / "Alias", root / "Game" / "Content", true,
         root / "Game" / "Alias" / "base.pak"},
        {"last component, a file inside", root / "Game" / "copy.pak", root / "Game" / "Content" / "base.pak",
         false, root / "Game" / "copy.pak"},
        {"last component, a file outside", root / "evil.bin", outside / "target.bin", false, root / "evil.bin"},
        {"last component, dangling", root / "dangling.bin", outside / "nothing-here", false,
         root / "dangling.bin"},
        {"partial path", root / "plain.txt.dovra_dl", outside / "target.bin", false,
         partial_path(root / "plain.txt")},
        {"a link to the root itself", root / "Loop", root, true, root / "Loop" / "Game" / "Content" / "base.pak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.directory && !kFileLinks) continue;
        if (c.directory) {
            dir_link(c.target, c.link);
        } else {
            file_link(c.target, c.link);
        }
        EXPECT_EQ(check(c.checked), kLink);
        remove_link(c.link);
    }
    // Refusals change nothing on disk.
    EXPECT_EQ(read_bytes(outside / "target.bin"), "outside");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST_F(LinkSafety, EverySpellingOfAPathGetsTheSameAnswer) {
    // The engine's own joins take a quick walk over the text; any other spelling goes by the
    // path's components. Both must find the same link, the same missing name, the same error.
    dir_link(outside, root / "Game" / "Alias");
    const fs::path sep(std::string(1, fs::path::preferred_separator));
    struct Case {
        const char* name;
        fs::path tail;  // below the root
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"plain file", fs::path("Game") / "Content" / "base.pak", ""},
        {"missing", fs::path("Game") / "none" / "x.bin", ""},
        {"through a link", fs::path("Game") / "Alias" / "target.bin", kLink},
        {"below a file", fs::path("plain.txt") / "below.bin", kBelowAFileAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path plain = root / c.tail;
        const std::vector<std::pair<fs::path, fs::path>> spellings = {
            {root, plain},
            {root / "", plain},                                          // the root with a separator at its end
            {root, fs::path(root.native() + sep.native() + sep.native() + c.tail.native())},  // two separators
            {root, root / "." / c.tail},                                 // a "." on the way
            {root / ".", plain},                                         // a root that ends in "."
            {root, root / "Game" / ".." / c.tail},                       // a ".." that comes back
        };
        for (const auto& [r, p] : spellings) {
            SCOPED_TRACE(r.string() + " | " + p.string());
            EXPECT_EQ(outcome(check_no_link_in_path(r, p)), c.answer);
        }
    }
}

TEST_F(LinkSafety, AFilesTwoPathsAreCheckedAsTwoWalksWould) {
    ENGINE_FS_FILE_LINKS_OR_SKIP();
    // The final path and the partial path beside it share their folder, which is walked once;
    // the answers, and which one comes first, are those of the two walks.
    dir_link(outside, root / "Game" / "Alias");
    write_bytes(root / "Game" / "Content" / "half.pak.dovra_dl", "ha");
    file_link(outside / "target.bin", root / "Game" / "Content" / "evil.pak.dovra_dl");
    file_link(outside / "target.bin", root / "Game" / "Content" / "both.pak");
    file_link(outside / "target.bin", root / "Game" / "Content" / "both.pak.dovra_dl");
    struct Case {
        const char* name;
        fs::path final_path;
        std::string answer;
        bool partial_missing;
    };
    const std::vector<Case> cases = {
        {"neither there", root / "Game" / "Content" / "new.pak", "", true},
        {"partial file there", root / "Game" / "Content" / "half.pak", "", false},
        {"final file there, no partial", root / "Game" / "Content" / "base.pak", "", true},
        {"folder missing", root / "Game" / "Missing" / "new.pak", "", true},
        {"partial path a link", root / "Game" / "Content" / "evil.pak", kLink, false},
        {"both links: the final path's walk answers", root / "Game" / "Content" / "both.pak", kLink, false},
        {"folder a link", root / "Game" / "Alias" / "x.pak", kLink, false},
        {"below a file", root / "plain.txt" / "x.pak", "inspect install tree: Not a directory (os error 20)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool missing = false;
        EXPECT_EQ(outcome(check_no_link_in_paths(root, c.final_path, partial_path(c.final_path), &missing)), c.answer);
        if (c.answer.empty()) {
            EXPECT_EQ(missing, c.partial_missing);
        }
        // Two walks, and the general comparison (the root spelled with a "." at its end).
        std::string two = outcome(check_no_link_in_path(root, c.final_path));
        if (two.empty()) two = outcome(check_no_link_in_path(root, partial_path(c.final_path)));
        EXPECT_EQ(two, c.answer);
        EXPECT_EQ(outcome(check_no_link_in_paths(root / ".", c.final_path, partial_path(c.final_path))), c.answer);
    }
}

TEST_F(LinkSafety, AFoldersWalkSaysWhetherItIsWholeAndAnswersAsTheWholeWalkWould) {
    dir_link(outside, root / "Game" / "Alias");
    struct Case {
        const char* name;
        fs::path path;
        std::string answer;
        bool whole;
    };
    const std::vector<Case> cases = {
        {"whole", root / "Game" / "Content" / "new.pak", "", true},
        {"whole, with a file of that name in it", root / "Game" / "Content" / "base.pak", "", true},
        {"missing", root / "Game" / "New" / "x.pak", "", false},
        {"a link", root / "Game" / "Alias" / "x.pak", kLink, false},
        {"a file on the way", root / "plain.txt" / "x.pak", kBelowAFileAnswer, false},
        {"right in the root", root / "new.pak", "", false},
        {"another spelling", root / "Game" / "." / "Content" / "x.pak", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_no_link_in_folder_of(root, c.path);
        ASSERT_EQ(r ? std::string() : chain_text(r.error()), c.answer);
        if (r) {
            EXPECT_EQ(*r, c.whole);
        }
    }
}

TEST_F(LinkSafety, TheRootItselfMayBeALink) {
    const fs::path linked_root = dir / "root-link";
    dir_link(root, linked_root);
    EXPECT_EQ(outcome(run(ensure_no_link_in_path(linked_root, linked_root / "Game" / "Content" / "base.pak"))), "");
    EXPECT_EQ(outcome(run(ensure_no_link_in_path(linked_root, linked_root))), "");
}

TEST_F(LinkSafety, PathsOutsideTheRootAreRefusedByWholeComponents) {
    fs::create_directories(dir / "root2");
    EXPECT_EQ(check(dir / "root2" / "a.bin"), kOutside);
    EXPECT_EQ(check(dir / "rootx"), kOutside);
    EXPECT_EQ(check(dir), kOutside);
    EXPECT_EQ(check(outside / "target.bin"), kOutside);
    EXPECT_EQ(check("relative/a.bin"), kOutside);
}

TEST_F(LinkSafety, AComponentThatCannotBeInspectedIsAnError) {
    // Below a regular file, and a name longer than any file system allows.
    EXPECT_EQ(check(root / "plain.txt" / "below.bin"), kBelowAFileAnswer);
#ifndef _WIN32
    // Wine finds no such name and so no link; what Windows says is not seen here.
    EXPECT_EQ(check(root / std::string(300, 'n')), "inspect install tree: File name too long (os error 36)");
#endif
}

TEST_F(LinkSafety, AFolderWithoutSearchPermissionIsAnError) {
    fs::create_directories(root / "Locked" / "Inner");
    fs::permissions(root / "Locked", fs::perms::owner_all);
    std::string text;
    {
        AsNobody nobody;
        if (!nobody.ok()) GTEST_SKIP() << "cannot switch to an unprivileged effective user: " << std::strerror(errno);
        text = check(root / "Locked" / "Inner" / "a.bin");
    }
    EXPECT_EQ(text, "inspect install tree: Permission denied (os error 13)");
}

TEST_F(LinkSafety, AFailedBlockingTaskIsAnErrorAndNoQueryIsMadeForTheRoot) {
    rt::Runtime runtime;
    runtime.stop_blocking_pool();
    // The root is never queried, so these pass even though every query would fail.
    EXPECT_EQ(outcome(rt::block_on(runtime, ensure_no_link_in_path(root, root))), "");
    const std::vector<PlannedFile> none;
    EXPECT_EQ(outcome(rt::block_on(runtime, ensure_no_links_in_plan(root, none))), "");
    // Outside the root is refused before any query.
    EXPECT_EQ(outcome(rt::block_on(runtime, ensure_no_link_in_path(root, dir / "root2"))), kOutside);
    EXPECT_EQ(outcome(rt::block_on(runtime, ensure_no_link_in_path(root, root / "missing"))),
              "inspect install tree: background task failed");
}

PlannedFile row(std::string path) { return PlannedFile{"http://127.0.0.1:9/" + path, manifest::ManifestFile{path, std::string(64, '0'), 1}}; }

TEST_F(LinkSafety, ThePlanIsWalkedInOrderAndStopsAtTheFirstRefusal) {
    ENGINE_FS_FILE_LINKS_OR_SKIP();
    // Row 2's partial path is a link; row 3 could not even be inspected, so reaching it first, or
    // checking all final paths before the partial ones, would give another error.
    file_link(outside / "target.bin", root / "b.bin.dovra_dl");
    const std::vector<PlannedFile> rows = {row("Game/Content/base.pak"), row("b.bin"), row("plain.txt/c.bin")};
    EXPECT_EQ(outcome(run(ensure_no_links_in_plan(root, rows))), kLink);

    const std::vector<PlannedFile> third_alone = {row("plain.txt/c.bin")};
    EXPECT_EQ(outcome(run(ensure_no_links_in_plan(root, third_alone))),
              "inspect install tree: Not a directory (os error 20)");
}

TEST_F(LinkSafety, RowsThatShareAFolderStillHaveEachOfTheirNamesChecked) {
    ENGINE_FS_FILE_LINKS_OR_SKIP();
    // The plan's walk looks at a folder once for the rows in it; every row's own two names are
    // still looked at, and a folder missing for one row is missing for the next.
    file_link(outside / "target.bin", root / "Game" / "Content" / "c.pak.dovra_dl");
    file_link(outside / "target.bin", root / "Game" / "Content" / "d.pak");
    dir_link(outside, root / "Game" / "Alias");
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"a whole folder, names fine", {"Game/Content/a.pak", "Game/Content/b.pak", "Game/Content/base.pak"}, ""},
        {"the third row's partial path", {"Game/Content/a.pak", "Game/Content/b.pak", "Game/Content/c.pak"}, kLink},
        {"the second row's final path", {"Game/Content/a.pak", "Game/Content/d.pak", "Game/Content/b.pak"}, kLink},
        {"a missing folder, then a link elsewhere", {"New/x/a.pak", "New/x/b.pak", "Game/Alias/c.pak"}, kLink},
        {"back in a folder after another", {"Game/Content/a.pak", "plain.txt", "Game/Content/c.pak"}, kLink},
        {"below a file, twice", {"plain.txt/a.pak", "plain.txt/b.pak"}, "inspect install tree: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PlannedFile> rows;
        for (const auto& path : c.paths) rows.push_back(row(path));
        EXPECT_EQ(outcome(run(ensure_no_links_in_plan(root, rows))), c.answer);
    }
}

TEST_F(LinkSafety, ARowsFinalPathIsCheckedBeforeItsPartialPath) {
    ENGINE_FS_FILE_LINKS_OR_SKIP();
    // The final name fits, its partial name is too long to inspect: the link at the final path
    // must be the answer.
    const std::string name(250, 'f');
    file_link(outside / "target.bin", root / name);
    const std::vector<PlannedFile> rows = {row(name)};
    EXPECT_EQ(outcome(run(ensure_no_links_in_plan(root, rows))), kLink);
    remove_link(root / name);
    EXPECT_EQ(outcome(run(ensure_no_links_in_plan(root, rows))), "inspect install tree: File name too long (os error 36)");
}

}  // namespace
}  // namespace dovra::updater::fs_test
