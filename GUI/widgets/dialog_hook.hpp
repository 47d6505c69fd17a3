// A class-wide, replaceable implementation of a dialog's static question
// (confirm, getText): callers always go through the one installed now, so a
// harness can answer for the length of one action and show no window.
#pragma once

#include <functional>
#include <utility>

namespace pelorix::gui {

template <class Signature>
class DialogHook {
 public:
  using Function = std::function<Signature>;

  explicit DialogHook(Function dialog_based)
      : dialog_based_(dialog_based), current_(std::move(dialog_based)) {}

  const Function& current() const { return current_; }
  // An empty function puts the dialog-based implementation back.
  void install(Function f) { current_ = f ? std::move(f) : dialog_based_; }

 private:
  Function dialog_based_;
  Function current_;
};

// Installs a replacement for its lifetime, then puts back the one it found.
template <class Signature>
class ScopedDialogHook {
 public:
  ScopedDialogHook(DialogHook<Signature>& hook, std::function<Signature> replacement)
      : hook_(hook), previous_(hook.current()) {
    hook_.install(std::move(replacement));
  }
  ~ScopedDialogHook() { hook_.install(std::move(previous_)); }
  ScopedDialogHook(const ScopedDialogHook&) = delete;
  ScopedDialogHook& operator=(const ScopedDialogHook&) = delete;

 private:
  DialogHook<Signature>& hook_;
  std::function<Signature> previous_;
};

}  // namespace pelorix::gui
