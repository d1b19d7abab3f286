#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace zendra {

// The failure kinds that the host and the add-on raise. A new error raised with a caught one as its cause is
// thrown with std::throw_with_nested (see raise_from), so the cause travels as a nested exception.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ValueError : public Error {
  public:
    using Error::Error;
};

class TypeError : public Error {
  public:
    using Error::Error;
};

class RuntimeError : public Error {
  public:
    using Error::Error;
};

// The general error: a failure that fits no narrower kind.
class GeneralError : public Error {
  public:
    using Error::Error;
};

// what() is the missing key in single quotes, the way such errors have always printed: 'iv'.
class KeyError : public Error {
  public:
    explicit KeyError(const std::string& key) : Error("'" + key + "'"), key_(key) {}
    const std::string& key() const noexcept { return key_; }

  private:
    std::string key_;
};

// Throws `error` with the exception being handled as its cause. Call it inside a catch block.
template <class E>
[[noreturn]] void raise_from(E error) {
    std::throw_with_nested(std::move(error));
}

// The cause of an error raised with raise_from, or a null pointer when it has none.
inline std::exception_ptr cause_of(const std::exception& error) noexcept {
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) return nested->nested_ptr();
    return nullptr;
}

}  // namespace zendra
