/*
 * Result keeps either a value, at variant index 0, or an error, at index 1. A value converts into
 * a success implicitly, while an error becomes a failure only when wrapped in Unexpected, usually
 * through fail(). The accessors assert the side in debug builds; with assertions off, std::get
 * throws std::bad_variant_access for the wrong side. Result<void, E> stores Unit for success, and
 * a default-built one is a success.
 */
#pragma once
// A value or an error. std::expected is not usable with every compiler this project builds with
// (clang with libstdc++ 12 hides it), so the project carries this small equivalent.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace dovra {

template <class E>
struct Unexpected {
    E error;
};

// The stored error type is decayed, so fail(e) on an lvalue copies e, and a string literal becomes
// a const char*.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {};

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // The constraint keeps this converting constructor from competing with Result's own copy and
    // move constructors.
    template <class U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    // Moves the value out of the variant; the Result keeps a moved-from value and still reports
    // ok().
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(Unit) {}
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<Unit, E> v_;
};

}  // namespace dovra
