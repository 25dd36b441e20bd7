/*
 * Reads records and lists on top of the pull Reader. read_record and read_seq peek the first byte,
 * take the opening bracket with enter, and read the members or elements. They then always look for
 * the closing bracket and call leave, and finally stamp the stop position onto any error that has
 * none. visit_map keeps the fields already met as bits of a 64-bit mask, indexed by declaration
 * order.
 */
#include "json/record.hpp"

#include <cassert>
#include <cstdint>

namespace dovra::platform::json {

namespace {

JsonResult<void> visit_map(Reader& r, const RecordShape& shape, const FieldReader& field) {
    ObjectAccess members(r);
    std::uint64_t seen = 0;
    for (;;) {
        auto key = members.next_key();
        if (!key) return fail(std::move(key).error());
        if (!*key) break;
        const std::string_view k = **key;
        std::size_t index = 0;
        while (index < shape.keys.size() && shape.keys[index] != k) ++index;
        if (index == shape.keys.size()) {
            if (auto c = members.colon(); !c) return c;
            if (auto s = r.skip_value(); !s) return s;
            continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << index;
        // The duplicate check comes before colon(), so a repeated key fails at the key itself.
        // With keys {"id","name"}, a second "name" finds bit 2 already set.
        if ((seen & bit) != 0) {
            return fail(Reader::custom("duplicate field `" + std::string(shape.keys[index]) + "`"));
        }
        if (auto c = members.colon(); !c) return c;
        if (auto v = field(r, index); !v) return v;
        // The bit is set only after the field reader succeeds.
        seen |= bit;
    }
    // Scanning in declaration order reports the first absent field.
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
        if ((seen & (std::uint64_t{1} << i)) == 0) {
            return fail(Reader::custom("missing field `" + std::string(shape.keys[i]) + "`"));
        }
    }
    return {};
}

std::string array_text(const RecordShape& shape) {
    const std::size_t n = shape.keys.size();
    return "struct " + std::string(shape.name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

JsonResult<void> visit_seq(Reader& r, const RecordShape& shape, const FieldReader& field) {
    ArrayAccess values(r);
    // Exactly keys.size() elements are read. Anything after the last one is left for end_array to
    // reject.
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
        auto more = values.next();
        if (!more) return fail(std::move(more).error());
        // For a two-field record X given [1], i is 1 here: "invalid length 1, expected struct X
        // with 2 elements".
        if (!*more) {
            return fail(Reader::custom("invalid length " + std::to_string(i) + ", expected " + array_text(shape)));
        }
        if (auto v = field(r, i); !v) return v;
    }
    return {};
}

}  // namespace

JsonResult<void> read_record(Reader& r, const RecordShape& shape, FieldReader field) {
    assert(shape.keys.size() <= 64);  // the fields met are kept as bits
    const int c = r.peek();
    if (c == Reader::END) return fail(r.peek_error("EOF while parsing a value"));
    JsonResult<void> ret;
    if (c == '[' || c == '{') {
        if (auto e = r.enter(); !e) return e;
        ret = c == '[' ? visit_seq(r, shape, field) : visit_map(r, shape, field);
        // The closing bracket is looked for even after a failure: the failure's position is the one
        // after it.
        auto end = c == '[' ? r.end_array() : r.end_object();
        r.leave();
        // The body's error wins. A closing-bracket error is kept only when the body succeeded.
        if (ret && !end) ret = std::move(end);
    } else {
        ret = fail(r.invalid_type("struct " + std::string(shape.name)));
    }
    if (!ret) return fail(r.fix_position(std::move(ret).error()));
    return {};
}

JsonResult<void> read_seq(Reader& r, std::string_view expected, ElementReader element) {
    const int c = r.peek();
    if (c == Reader::END) return fail(r.peek_error("EOF while parsing a value"));
    JsonResult<void> ret;
    if (c == '[') {
        if (auto e = r.enter(); !e) return e;
        ArrayAccess values(r);
        for (;;) {
            auto more = values.next();
            if (!more) {
                ret = fail(std::move(more).error());
                break;
            }
            if (!*more) break;
            if (auto v = element(r); !v) {
                ret = std::move(v);
                break;
            }
        }
        // As in read_record, the closing bracket is looked for even after an element fails.
        auto end = r.end_array();
        r.leave();
        if (ret && !end) ret = std::move(end);
    } else {
        ret = fail(r.invalid_type(expected));
    }
    if (!ret) return fail(r.fix_position(std::move(ret).error()));
    return {};
}

}  // namespace dovra::platform::json
