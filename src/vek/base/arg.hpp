#pragma once
// A format argument: the value that fills a %s/%v/%d/%q placeholder of a message.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vek::base {

class Error;

class Arg {
 public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  Arg(std::string text) : value_(std::move(text)) {}
  Arg(std::string_view text) : value_(std::string(text)) {}
  Arg(const char* text) : value_(std::string(text)) {}
  Arg(bool b) : value_(b) {}
  Arg(double d) : value_(d) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Arg(T n) : value_(static_cast<std::int64_t>(n)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Arg(T n) : value_(static_cast<std::uint64_t>(n)) {}
  // An error is passed by its text.
  Arg(const Error& error);

  const Value& Get() const { return value_; }
  bool IsText() const { return std::holds_alternative<std::string>(value_); }

  // The default text form: texts verbatim, numbers in decimal (doubles in their shortest
  // form, with an exponent from 1e+06 and below 1e-04), booleans as true/false.
  std::string Text() const;

  bool operator==(const Arg&) const = default;

 private:
  Value value_;
};

}  // namespace vek::base
