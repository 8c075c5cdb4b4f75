/*
 * Translates, formats and prints messages, and asks questions without being stuck on a read that
 * never ends. Output looks up the message, lets Interpret part arguments from options and picks
 * the stream. Input renders its prompt through Output, leaves the blocking read to a detached
 * thread and waits for an answer, a cancellation or, off a terminal, a time limit. The context's
 * mutex and condition variable tie that thread to the waiting caller.
 */
#include "vek/terminal/ui.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <iostream>
#include <sstream>
#include <thread>

#include "vek/base/format.hpp"
#include "vek/base/text.hpp"
#include "vek/terminal/style.hpp"

namespace vek::terminal {

Option WithStyle(std::string name) {
  return Option{[name = std::move(name)](config& c) { c.Style = name; }};
}
Option WithWriter(std::ostream& stream) {
  // Only the address is kept, so the stream must outlive the Output call that takes this option.
  return Option{[&stream](config& c) { c.Writer = &stream; }};
}
Option WithHeaderStyle() { return WithStyle("header"); }
Option WithSuccessStyle() { return WithStyle("success"); }
Option WithErrorStyle() { return WithStyle("error"); }
Option WithInfoStyle() { return WithStyle("info"); }
Option WithLibraryStyle() { return WithStyle("library"); }
Option WithWarningStyle() { return WithStyle("warning"); }

Interpreted Interpret(std::string_view msg, const std::vector<Value>& values) {
  std::vector<base::Arg> args;
  config cfg;
  std::vector<const Option*> options;
  for (const auto& value : values) {
    if (const auto* arg = value.AsArg()) args.push_back(*arg);
    if (const auto* option = value.AsOption()) options.push_back(option);
  }
  // Arguments keep their order whatever options stand between them; an Option without a function
  // is passed over.
  for (const auto* option : options)
    if (option->Apply) option->Apply(cfg);
  return Interpreted{base::Sprintf(msg, args), cfg.Style, cfg.Writer};
}

Terminal Terminal::Process(bool noColorSet, const std::string& term) {
  bool stdoutTty = ::isatty(STDOUT_FILENO) == 1;
  return Terminal{
      &std::cout, &std::cerr, STDIN_FILENO, ::isatty(STDIN_FILENO) == 1, stdoutTty && !noColorSet && term != "dumb",
      stdoutTty};
}

basicUI::basicUI(std::shared_ptr<base::Context> ctx, std::shared_ptr<const translator::Localizer> localizer,
                 Terminal term)
    : ctx_(std::move(ctx)),
      localizer_(std::move(localizer)),
      term_(term),
      data_(term.Out),
      reader_(std::make_shared<LineReader>(term.InputFd)) {}

void basicUI::KeepOutputForData() {
  // data_ was set from the original Out in the constructor and still points there, which is what
  // DataOut() returns.
  term_.Out = term_.Err;
  term_.OutputIsTerminal = false;  // no redraws: the table is not on standard output any more
}

std::unique_ptr<basicUI> NewBasicUI(std::shared_ptr<base::Context> ctx,
                                    std::shared_ptr<const translator::Localizer> localizer, Terminal term) {
  return std::make_unique<basicUI>(std::move(ctx), std::move(localizer), term);
}

std::shared_ptr<const translator::Localizer> basicUI::GetLocalizer() const { return localizer_; }

void basicUI::SetLocalizer(std::shared_ptr<const translator::Localizer> localizer) {
  localizer_ = std::move(localizer);
}

std::string basicUI::lookup(std::string_view key) const {
  return localizer_ ? localizer_->Lookup(key) : std::string(key);
}

void basicUI::Output(std::string_view msg, std::vector<Value> values) {
  auto out = Interpret(lookup(msg), values);
  bool notable = out.Style.starts_with("error") || out.Style.starts_with("warning");
  // The prefix test covers the "-bold" styles too. Text sent to a caller's own writer, such as the
  // prompt Input renders, is not noted.
  if (notable && !out.Writer) notes_.push_back({out.Text, out.Style});
  // Error lines go to standard error, so a script that keeps standard output still sees them.
  std::ostream& writer = out.Writer ? *out.Writer : out.Style.starts_with("error") ? *term_.Err : *term_.Out;
  writer << Decorate(out.Text, out.Style, term_.Colored) << '\n';
  writer.flush();
}

std::expected<std::string, base::Error> basicUI::Input(const terminal::Input& input) {
  std::ostringstream rendered;
  // Rendered into a string first, so that Output's line feed can be cut and the answer is typed on
  // the prompt's line.
  Output(input.Prompt, WithStyle(input.Style), WithWriter(rendered));
  std::string prompt = rendered.str();
  while (!prompt.empty() && (prompt.back() == '\n' || prompt.back() == '\r')) prompt.pop_back();
  *term_.Out << prompt << ' ';
  term_.Out->flush();

  // The reading task may outlive this call (a cancelled wait leaves it blocked on input),
  // so everything it touches is shared and its late result is dropped.
  struct Result {
    bool done = false;
    std::expected<std::string, base::Error> answer = std::string();
  };
  auto result = std::make_shared<Result>();
  bool secret = input.Secret && term_.InputIsTerminal;
  // The thread holds its own references and not `this`, so it may go on after the basicUI is gone.
  std::thread([ctx = ctx_, reader = reader_, result, secret] {
    auto answer = secret ? reader->ReadSecretLine() : reader->ReadLine();
    if (answer) {
      // An answer that is not a typed secret loses only line-end characters: "yes \r" becomes "yes
      // ", with the blank kept.
      if (secret) {
        *answer = base::TrimSpace(*answer);
      } else {
        while (!answer->empty() && (answer->back() == '\r' || answer->back() == '\n')) answer->pop_back();
      }
    }
    {
      // The waiting caller checks `done` under this same mutex, so the notification cannot fall
      // between its check and its sleep.
      std::lock_guard lock(ctx->Mutex());
      result->answer = std::move(answer);
      result->done = true;
    }
    ctx->Signal().notify_all();
  }).detach();

  std::unique_lock lock(ctx_->Mutex());
  // wait_for returns the value of this condition, so false there means the limit ran out with
  // neither an answer nor a cancellation.
  auto answered = [&] { return result->done || ctx_->CancelledLocked(); };
  if (term_.InputIsTerminal) {
    ctx_->Signal().wait(lock, answered);
  } else if (!ctx_->Signal().wait_for(lock, term_.UnattendedAnswerLimit, answered)) {
    lock.unlock();
    *term_.Out << '\n';
    term_.Out->flush();
    auto seconds = std::chrono::ceil<std::chrono::seconds>(term_.UnattendedAnswerLimit).count();
    return std::unexpected(base::Error(fmt::format(
        "no answer came on standard input (not a terminal) within {} s; give the answer there or on the command line",
        seconds)));
  }
  // Awake without an answer means cancelled; an answer that is already there wins over a
  // cancellation.
  if (!result->done) {
    lock.unlock();
    *term_.Out << '\n';
    term_.Out->flush();
    return std::unexpected(base::Error(base::Context::kCanceled));
  }
  auto answer = std::move(result->answer);
  lock.unlock();
  // With echo off the operator's Enter did not move the cursor down, so the line is ended here.
  if (secret) {
    *term_.Out << '\n';
    term_.Out->flush();
  }
  return answer;
}

}  // namespace vek::terminal
