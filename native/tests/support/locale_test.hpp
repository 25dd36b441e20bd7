#pragma once
// A process locale with a decimal comma for the length of a test, set the way the window toolkit
// sets one from the environment when it starts (the C locale and the C++ global locale).

#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <stdexcept>
#include <string>

namespace dovra::test {

inline constexpr const char* kCommaLocale = "de_DE.UTF-8";

class ScopedProcessLocale {
public:
    explicit ScopedProcessLocale(const char* name) {
        const char* before = std::setlocale(LC_ALL, nullptr);
        saved_c_ = before ? before : "C";
        try {
            std::locale::global(std::locale(name));  // a named locale also sets the C locale
            set_ = true;
        } catch (const std::runtime_error&) {
            set_ = false;
        }
    }
    ScopedProcessLocale(const ScopedProcessLocale&) = delete;
    ScopedProcessLocale& operator=(const ScopedProcessLocale&) = delete;
    ~ScopedProcessLocale() {
        std::locale::global(saved_cpp_);
        std::setlocale(LC_ALL, saved_c_.c_str());
    }

    // False when the system has no such locale.
    bool set() const { return set_; }

private:
    std::string saved_c_;
    std::locale saved_cpp_ = std::locale();
    bool set_ = false;
};

}  // namespace dovra::test

// Puts the test under the comma locale, or skips it when the system lacks that locale.
#define DOVRA_UNDER_COMMA_LOCALE_OR_SKIP(var)                                                           \
    ::dovra::test::ScopedProcessLocale var(::dovra::test::kCommaLocale);                                \
    if (!var.set()) GTEST_SKIP() << ::dovra::test::kCommaLocale << " is not available (scripts/setup.sh makes it)"; \
    ASSERT_STREQ(std::localeconv()->decimal_point, ",") << "the locale has no decimal comma"
