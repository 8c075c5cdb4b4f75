#pragma once
// The terminal UI: every line shown to the operator and every question asked goes through
// one UI. A message is a catalogue key or a literal text; its arguments and style options are
// passed mixed, in any order. All output goes to standard output.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "vek/base/arg.hpp"
#include "vek/base/context.hpp"
#include "vek/base/error.hpp"
#include "vek/terminal/line_reader.hpp"
#include "vek/translator/translator.hpp"

namespace vek::terminal {

// The settings of one output call.
struct config {
  std::ostream* Writer = nullptr;  // null: standard output
  std::string Style;
};

// Adjusts a config; passed among the format arguments and told apart by its type.
struct Option {
  std::function<void(config&)> Apply;
};

Option WithStyle(std::string name);
Option WithWriter(std::ostream& stream);
Option WithHeaderStyle();
Option WithSuccessStyle();
Option WithErrorStyle();
Option WithInfoStyle();
Option WithLibraryStyle();
Option WithWarningStyle();

// A format argument or an option.
class Value {
 public:
  Value(Option option) : value_(std::move(option)) {}
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Option> && !std::is_same_v<std::remove_cvref_t<T>, Value> &&
           std::is_constructible_v<base::Arg, T>) Value(T&& arg)
      : value_(base::Arg(std::forward<T>(arg))) {}

  const base::Arg* AsArg() const { return std::get_if<base::Arg>(&value_); }
  const Option* AsOption() const { return std::get_if<Option>(&value_); }

 private:
  std::variant<base::Arg, Option> value_;
};

// A question.
struct Input {
  std::string Prompt;   // key or text
  std::string Style;    // the program always asks in "info"
  bool Secret = false;  // not echoed
};

// A warning or error line the run showed, as shown (without its style's decoration).
struct Note {
  std::string Text;
  std::string Style;
};

struct Interpreted {
  std::string Text;
  std::string Style;
  std::ostream* Writer;  // null: standard output
};

// Splits `values` into arguments and options, formats `msg` with the arguments and applies
// the options in order (the last one wins).
Interpreted Interpret(std::string_view msg, const std::vector<Value>& values);

class UI {
 public:
  virtual ~UI() = default;

  virtual std::shared_ptr<const translator::Localizer> GetLocalizer() const = 0;
  // Asks a question and returns the answer line, or the read failure or cancellation.
  virtual std::expected<std::string, base::Error> Input(const terminal::Input& input) = 0;
  virtual bool Interactive() const = 0;
  // Whether standard output is a terminal, and whether it shows colours.
  virtual bool OutputIsTerminal() const = 0;
  virtual bool Colored() const = 0;
  virtual void Output(std::string_view msg, std::vector<Value> values) = 0;
  virtual std::tuple<std::ostream&, std::ostream&> OutputWriters() = 0;
  // For a run whose standard output carries data for a program (JSON): from now on every
  // message goes to standard error, and DataOut() is standard output.
  virtual void KeepOutputForData() = 0;
  virtual std::ostream& DataOut() = 0;
  virtual void SetLocalizer(std::shared_ptr<const translator::Localizer> localizer) = 0;
  // The warnings and errors shown on the terminal so far, in order.
  virtual std::vector<Note> Notes() const = 0;

  template <class... Ts>
  requires(!(sizeof...(Ts) == 1 && (std::is_same_v<std::remove_cvref_t<Ts>, std::vector<Value>> &&
                                    ...))) void Output(std::string_view msg, Ts&&... values) {
    Output(msg, std::vector<Value>{Value(std::forward<Ts>(values))...});
  }
};

// The terminal of this run: the streams, the input descriptor and whether colours are used,
// decided once at start.
struct Terminal {
  std::ostream* Out;
  std::ostream* Err;
  int InputFd;
  bool InputIsTerminal;
  bool Colored;
  bool OutputIsTerminal = false;  // redraws in place are possible
  // How long a question waits for its answer when standard input is no terminal (a pipe, a
  // file, a unit's input): nobody may be there to answer. Without limit on a terminal.
  std::chrono::milliseconds UnattendedAnswerLimit = std::chrono::seconds(60);

  // The process's own terminal: colours only when standard output is a terminal,
  // NO_COLOR is not set and TERM is not "dumb".
  static Terminal Process(bool noColorSet, const std::string& term);
};

class basicUI : public UI {
 public:
  basicUI(std::shared_ptr<base::Context> ctx, std::shared_ptr<const translator::Localizer> localizer, Terminal term);

  using UI::Output;
  std::shared_ptr<const translator::Localizer> GetLocalizer() const override;
  std::expected<std::string, base::Error> Input(const terminal::Input& input) override;
  bool Interactive() const override { return term_.InputIsTerminal; }
  bool OutputIsTerminal() const override { return term_.OutputIsTerminal; }
  bool Colored() const override { return term_.Colored; }
  void Output(std::string_view msg, std::vector<Value> values) override;
  std::tuple<std::ostream&, std::ostream&> OutputWriters() override { return {*term_.Out, *term_.Err}; }
  void KeepOutputForData() override;
  std::ostream& DataOut() override { return *data_; }
  void SetLocalizer(std::shared_ptr<const translator::Localizer> localizer) override;
  std::vector<Note> Notes() const override { return notes_; }

 private:
  std::string lookup(std::string_view key) const;

  std::shared_ptr<base::Context> ctx_;
  std::shared_ptr<const translator::Localizer> localizer_;
  Terminal term_;
  std::ostream* data_;  // standard output, whatever messages go to
  std::shared_ptr<LineReader> reader_;
  std::vector<Note> notes_;
};

std::unique_ptr<basicUI> NewBasicUI(std::shared_ptr<base::Context> ctx,
                                    std::shared_ptr<const translator::Localizer> localizer, Terminal term);

}  // namespace vek::terminal
