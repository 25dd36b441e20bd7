#pragma once
// Reading records with named fields and lists of them, with the rules every record shares:
// - the object form: members in any order, unknown members skipped whatever they hold, every field
//   required ("missing field `{}`" after the closing brace, for the first absent field in declaration
//   order), a field met twice refused at its second key before its value is read ("duplicate field
//   `{}`");
// - the array form: the field values in declaration order, without keys ("invalid length {}, expected
//   struct {} with {} elements" when it ends early, "trailing characters" or "trailing comma" after
//   the last field);
// - anything else: "invalid type: {}, expected struct {}".
// An error without a position (from a field rule) takes the position at which the record's reading
// stopped.
//
// A record of one field, for example:
//   constexpr std::string_view keys[] = {"id"};
//   InstallId out;
//   auto r = json::read_record(reader, {"InstallId", keys},
//                              [&](json::Reader& rd, std::size_t) { return rd.read_string(out.id); });

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/reader.hpp"

namespace dovra::platform::json {

struct RecordShape {
    std::string_view name;                   // the record's name, as in "struct ManifestFile"
    std::span<const std::string_view> keys;  // JSON keys in declaration order (at most 64)
};

// A borrowed callable reading the value of field `index` at the cursor.
class FieldReader {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FieldReader>)
    FieldReader(F&& f)  // NOLINT: implicit on purpose, it only borrows
        : obj_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, Reader& r, std::size_t i) -> JsonResult<void> {
              return (*static_cast<std::remove_reference_t<F>*>(o))(r, i);
          }) {}
    JsonResult<void> operator()(Reader& r, std::size_t index) const { return call_(obj_, r, index); }

private:
    void* obj_;
    JsonResult<void> (*call_)(void*, Reader&, std::size_t);
};

// A borrowed callable reading one list element at the cursor.
class ElementReader {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, ElementReader>)
    ElementReader(F&& f)  // NOLINT: implicit on purpose, it only borrows
        : obj_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, Reader& r) -> JsonResult<void> {
              return (*static_cast<std::remove_reference_t<F>*>(o))(r);
          }) {}
    JsonResult<void> operator()(Reader& r) const { return call_(obj_, r); }

private:
    void* obj_;
    JsonResult<void> (*call_)(void*, Reader&);
};

// Reads one record at the cursor, calling `field` for each field's value.
JsonResult<void> read_record(Reader& r, const RecordShape& shape, FieldReader field);

// Reads a JSON array at the cursor, calling `element` for each element. Any other value fails with
// "invalid type: {}, expected {expected}" ("a sequence" for a list).
JsonResult<void> read_seq(Reader& r, std::string_view expected, ElementReader element);

// Reads a whole input holding one value and nothing but white space after it.
template <class T, class F>
JsonResult<T> from_reader(Reader& r, F&& read) {
    T out{};
    if (auto res = std::forward<F>(read)(r, out); !res) return fail(std::move(res).error());
    if (auto end = r.finish(); !end) return fail(std::move(end).error());
    return out;
}

template <class T, class F>
JsonResult<T> from_slice(std::span<const std::byte> bytes, F&& read) {
    Reader r(bytes);
    return from_reader<T>(r, std::forward<F>(read));
}

template <class T, class F>
JsonResult<T> from_str(std::string_view text, F&& read) {
    Reader r(text);
    return from_reader<T>(r, std::forward<F>(read));
}

}  // namespace dovra::platform::json
