/*
 * Tests read_record, which fills a record either from a JSON object keyed by field name or from an
 * array in field order, calling back with the field's index into the key list. Object form skips
 * unknown keys of any depth, but refuses duplicate keys and reports missing fields by name. Array
 * form needs exactly one element per field. entry_result runs from_str over the whole input and
 * flattens the record or its error into one string.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace dovra::platform::json {
namespace {

// A record of one field, read the way other modules read theirs.
struct InstallId {
    std::string id;
};

JsonResult<void> read_install_id(Reader& r, InstallId& out) {
    // A field's position in this array is the index passed to the callback. The descriptor pairs
    // it with the record name used in error texts.
    static constexpr std::string_view keys[] = {"id"};
    // With one field, the index can be ignored.
    return read_record(r, {"InstallId", keys}, [&](Reader& rd, std::size_t) { return rd.read_string(out.id); });
}

// A record of three fields with a list, for the rules that need more than one field.
struct Entry {
    std::string name;
    std::uint64_t size = 0;
    std::vector<std::string> tags;
};

JsonResult<void> read_entry(Reader& r, Entry& out) {
    static constexpr std::string_view keys[] = {"name", "size", "tags"};
    return read_record(r, {"Entry", keys}, [&](Reader& rd, std::size_t field) -> JsonResult<void> {
        // The cases must follow the order of keys: 0 name, 1 size, and the rest tags.
        switch (field) {
            case 0: return rd.read_string(out.name);
            case 1: {
                auto v = rd.read_u64();
                if (!v) return fail(std::move(v).error());
                out.size = *v;
                return {};
            }
            default:
                // "a sequence" is the expected-type wording in read_seq's errors. emplace_back
                // adds the slot each element is read into.
                return read_seq(rd, "a sequence", [&](Reader& e) { return e.read_string(out.tags.emplace_back()); });
        }
    });
}

std::string entry_result(std::string_view input) {
    auto r = from_str<Entry>(input, read_entry);
    if (!r) return r.error().to_string();
    // Fields are joined with '|', and each tag is appended after the size.
    std::string s = r->name + "|" + std::to_string(r->size);
    for (const auto& t : r->tags) s += "|" + t;
    return s;
}

struct Case {
    std::string_view input;
    std::string_view expected;
};

TEST(RecordForms, ObjectAndArrayFormsGiveTheSameRecord) {
    const Case cases[] = {
        {R"({"name":"a","size":1,"tags":["x","y"]})", "a|1|x|y"},
        {R"({"tags":[],"size":1,"name":"a"})", "a|1"},
        {R"( { "name" : "a" , "extra" : {"deep":[1,{"n":null}]}, "size":1,"tags":[] } )", "a|1"},
        {R"(["a",1,["x"]])", "a|1|x"},
        {"[\"a\",\n 1,\n []\n]\n", "a|1"},
        // Keys are compared after their escapes are decoded; case matters.
        {R"({"n\u0061me":"a","size":1,"tags":[],"Name":"ignored"})", "a|1"},
    };
    for (const auto& c : cases) EXPECT_EQ(entry_result(c.input), c.expected) << c.input;
}

TEST(RecordForms, RefusedShapesWithTheirPositions) {
    const Case cases[] = {
        {R"({"name":"a","size":1})", "missing field `tags` at line 1 column 21"},
        {R"({})", "missing field `name` at line 1 column 2"},
        {R"({"Name":"a","size":1,"tags":[]})", "missing field `name` at line 1 column 31"},
        // Raised at the second key, before its value (which is not even valid here) is read.
        {R"({"name":"a","name":!})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","size":1,"tags":[],"name":"a"})", "duplicate field `name` at line 1 column 37"},
        {R"(["a",1])", "invalid length 2, expected struct Entry with 3 elements at line 1 column 7"},
        {R"([])", "invalid length 0, expected struct Entry with 3 elements at line 1 column 2"},
        {R"(["a",1,[],"b"])", "trailing characters at line 1 column 11"},
        {R"(["a",1,[],])", "trailing comma at line 1 column 11"},
        {R"(["a",1,])", "trailing comma at line 1 column 8"},
        {R"({"name":"a","size":1,"tags":[],})", "trailing comma at line 1 column 32"},
        {R"(null)", "invalid type: null, expected struct Entry at line 1 column 4"},
        {R"("Entry")", "invalid type: string \"Entry\", expected struct Entry at line 1 column 7"},
        {R"(7)", "invalid type: integer `7`, expected struct Entry at line 1 column 1"},
        {R"({"name":null,"size":1,"tags":[]})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":"a","size":"1","tags":[]})", "invalid type: string \"1\", expected u64 at line 1 column 22"},
        {R"({"name":"a","size":1,"tags":{}})", "invalid type: map, expected a sequence at line 1 column 28"},
        {R"({"name":"a","size":1,"tags":["x",]})", "trailing comma at line 1 column 34"},
        {R"({"name":"a","size":1,"tags":[]} x)", "trailing characters at line 1 column 33"},
        {R"({"name":"a"   "size":1})", "expected `,` or `}` at line 1 column 15"},
        {R"({"name":"a","size":1,"tags":[],"more":[1,}])", "expected value at line 1 column 42"},
    };
    for (const auto& c : cases) EXPECT_EQ(entry_result(c.input), c.expected) << c.input;
}

TEST(RecordForms, OneFieldRecordInAFewLines) {
    // Both forms work for a single field. The length error uses the singular "element" when the
    // count is 1.
    const std::string uuid = "6f1c2a4e-9b3d-4c8e-a2f7-5d0b1e3c9a84";
    auto ok = from_str<InstallId>(R"({"id":")" + uuid + R"("})", read_install_id);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->id, uuid);
    auto arr = from_str<InstallId>(R"(["x"])", read_install_id);
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(arr->id, "x");
    EXPECT_EQ(from_str<InstallId>("[]", read_install_id).error().to_string(),
              "invalid length 0, expected struct InstallId with 1 element at line 1 column 2");
    EXPECT_EQ(from_str<InstallId>("", read_install_id).error().to_string(),
              "EOF while parsing a value at line 1 column 0");
}

TEST(RecordDepth, DeepValueInASkippedMember) {
    // The record is level 1, so its members' values may nest 127 more levels.
    auto body = [](std::size_t depth) {
        // The prefix before the brackets is 17 bytes, so the expected column lands on the
        // RECURSION_LIMIT-th '['. That bracket makes one level too many once the record's own
        // level is counted.
        return R"({"id":"x","skip":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_TRUE(from_str<InstallId>(body(RECURSION_LIMIT - 1), read_install_id).ok());
    EXPECT_EQ(from_str<InstallId>(body(RECURSION_LIMIT), read_install_id).error().to_string(),
              "recursion limit exceeded at line 1 column " + std::to_string(17 + RECURSION_LIMIT));
}

}  // namespace
}  // namespace dovra::platform::json
