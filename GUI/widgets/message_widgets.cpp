// The three dark dialogs share one frame: title, program icon, window flags,
// the application stylesheet, minimum width, margins, fonts and button sizes.
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "GUI/theme.hpp"
#include "GUI/widgets/confirmation_dialog.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "common/log.hpp"
#include "icons/icons.hpp"

namespace pelorix::gui {
namespace {

// Builds three modal dialogs (a Yes/No question, a message with OK, a one-line text prompt) from
// shared helpers for frame, labels, buttons and size. Each static call copies the implementation
// its hook holds now and runs it; the hook starts with a function that creates the dialog on the
// heap, waits in exec() and deletes it through a QPointer. The question and the prompt are sized
// at the end of their constructors, once their widgets are in the layout, while the message window
// is sized in show_message, when its text is known.
constexpr int kMinimumWidth = 350;

// A missing icon leaves the default one: the dialog must still show, above
// all when it reports an error.
void set_program_icon(QWidget* w) {
  if (auto path = icons::find_icon("PLX_logo_pillars_inverted.png"))
    w->setWindowIcon(QIcon(QString::fromStdString(path->string())));
  else
    log::get()->debug(
        "Dialog icon PLX_logo_pillars_inverted.png not found; using the default icon");
}

// The flags replace the whole set, leaving a title bar and a close button but no minimize or
// maximize. They are set before the title bar is darkened, since changing flags can make Qt
// recreate the native window.
void apply_dark_frame(QDialog* d) {
  d->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  d->setStyleSheet(get_dark_theme_stylesheet());
  set_dark_titlebar(d);
}

// Passing the dialog to the constructor installs the layout on it. fit_to_text dereferences
// d->layout(), so this has to run first.
QVBoxLayout* install_outer_layout(QDialog* d) {
  auto* layout = new QVBoxLayout(d);
  layout->setSpacing(15);
  layout->setContentsMargins(20, 20, 20, 20);
  return layout;
}

// Word wrap makes the label's height depend on its width, which is what fit_to_text measures
// through totalHeightForWidth.
QLabel* make_message_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setFont(LABEL_FONT());
  return label;
}

QLabel* make_detail_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: #888888;"));
  label->setFont(LABEL_FONT());
  return label;
}

// The size given is the least; a longer text makes the dialog taller (its
// lines wrapped at the dialog's width), never larger than the room of its
// screen. The height is set as the least as well, so the layout does not
// push a text taller than the room past its edge.
void fit_to_text(QDialog* d, QSize base_size) {
  // The dialog has not been shown yet, so the parent, when there is one, tells which screen it
  // will be on.
  const QSize room = window_room(d->parentWidget() ? d->parentWidget() : d);
  // Layout changes are normally applied later by a posted event; activating now brings the size
  // hints read below up to date.
  d->layout()->activate();
  const int width = std::min(
      std::max({base_size.width(), kMinimumWidth, d->minimumSizeHint().width()}), room.width());
  // With a base height of 180, text needing 260 gives 260, and a room of 240 cuts that to 240. A
  // layout whose height does not depend on its width reports -1, so the base height wins.
  const int height =
      std::min(std::max(base_size.height(), d->layout()->totalHeightForWidth(width)), room.height());
  d->setMinimumHeight(height);
  d->resize(width, height);
}

QPushButton* make_button(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setMinimumWidth(100);
  button->setMinimumHeight(32);
  return button;
}

void set_accent_style(QPushButton* button) {
  // A sheet on the button itself takes precedence over the dialog's. The hover colour is a
  // literal, so changing CORVANE_RED leaves it as it is.
  button->setStyleSheet(
      QStringLiteral("QPushButton { background-color: %1; color: white; font-weight: bold; "
                     "border: none; border-radius: 4px; padding: 8px 16px; } "
                     "QPushButton:hover { background-color: #e55b48; }")
          .arg(CORVANE_RED));
}

// Each static call builds its own dialog and frees it afterwards, unless its
// parent was destroyed meanwhile and took the dialog along.
bool confirm_with_dialog(QWidget* parent, const QString& title, const QString& message,
                         const QString& detail) {
  QPointer<ConfirmationDialog> dialog = new ConfirmationDialog(parent, title, message, detail);
  // If the dialog is destroyed while it runs, exec() returns Rejected, so that case counts as No.
  // The pointer is then null and the delete below does nothing.
  const bool accepted = dialog->exec() == QDialog::Accepted;
  delete dialog.data();
  return accepted;
}

std::pair<QString, bool> get_text_with_dialog(QWidget* parent, const QString& title,
                                              const QString& label, const QString& text) {
  QPointer<InputDialog> dialog = new InputDialog(parent, title, label, text);
  // The pointer is tested after exec() because the text is read from the dialog next, and that
  // must happen before the delete.
  const bool accepted = dialog->exec() == QDialog::Accepted && dialog;
  std::pair<QString, bool> answer =
      accepted ? std::pair(dialog->text(), true) : std::pair(QString(), false);
  delete dialog.data();
  return answer;
}

}  // namespace

// ConfirmationDialog

ConfirmationDialog::ConfirmationDialog(QWidget* parent, const QString& title,
                                       const QString& message, const QString& detail,
                                       const QString& yes_text, const QString& no_text,
                                       QSize window_size)
    : QDialog(parent) {
  setWindowTitle(title);
  set_program_icon(this);
  resize(window_size);
  setMinimumWidth(kMinimumWidth);
  apply_dark_frame(this);

  QVBoxLayout* layout = install_outer_layout(this);
  message_label = make_message_label(message, this);
  layout->addWidget(message_label);
  if (!detail.isEmpty()) {
    detail_label = make_detail_label(detail, this);
    layout->addWidget(detail_label);
  }
  // The stretch takes the spare height, keeping the text at the top and the rule and buttons at
  // the bottom.
  layout->addStretch();
  auto* rule = new QFrame(this);
  rule->setFrameShape(QFrame::HLine);
  rule->setStyleSheet(QStringLiteral("color: #555555;"));
  layout->addWidget(rule);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  buttons->addStretch();
  no_button = make_button(no_text, this);
  connect(no_button, &QPushButton::clicked, this, &QDialog::reject);
  no_button->setDefault(true);
  // Enter presses the focused button in a dialog, so No gets the focus as well as being the
  // default. Escape and the title bar's close button also end in reject().
  no_button->setFocus();
  yes_button = make_button(yes_text, this);
  connect(yes_button, &QPushButton::clicked, this, &QDialog::accept);
  set_accent_style(yes_button);
  buttons->addWidget(no_button);
  buttons->addWidget(yes_button);
  layout->addLayout(buttons);
  // Must stay last: the height is measured from the widgets already in the layout.
  fit_to_text(this, window_size);
}

// Built on the first call and alive until the program ends, so a scoped replacement can keep a
// reference to it.
DialogHook<ConfirmationDialog::ConfirmSignature>& ConfirmationDialog::confirm_hook() {
  static DialogHook<ConfirmSignature> hook(confirm_with_dialog);
  return hook;
}

bool ConfirmationDialog::confirm(QWidget* parent, const QString& title, const QString& message,
                                 const QString& detail) {
  // A copy: the replacement may be taken out while it runs.
  const auto implementation = confirm_hook().current();
  return implementation(parent, title, message, detail);
}

// MessageWindow

MessageWindow::MessageWindow(const QString& title, QSize window_size, const QString& detail)
    : QDialog(nullptr), base_size_(window_size) {
  setWindowTitle(title);
  set_program_icon(this);
  resize(window_size);
  setMinimumWidth(kMinimumWidth);
  apply_dark_frame(this);

  QVBoxLayout* outer = install_outer_layout(this);
  // Starts empty; show_message fills it and then sizes the window, with base_size_ as the least
  // size.
  message_label = make_message_label(QString(), this);
  outer->addWidget(message_label);
  if (!detail.isEmpty()) {
    detail_label_ = make_detail_label(detail, this);
    outer->addWidget(detail_label_);
  }
  outer->addStretch();
  button_layout = new QHBoxLayout();
  button_layout->addStretch();
  ok_button = make_button(QStringLiteral("OK"), this);
  connect(ok_button, &QPushButton::clicked, this, &QDialog::accept);
  button_layout->addWidget(ok_button);
  button_layout->addStretch();
  outer->addLayout(button_layout);
}

void MessageWindow::show_message(const QString& message) {
  message_label->setText(message);
  fit_to_text(this, base_size_);
  // Blocks until the window is closed; the result is dropped, as OK and closing mean the same.
  // Nothing may touch a member after this without a check, because a destroyed parent takes the
  // window along.
  exec();
}

void MessageWindow::show_over(QWidget* parent, const QString& title, const QString& message,
                              const QString& detail) {
  QPointer<MessageWindow> dialog = new MessageWindow(title, QSize(400, 180), detail);
  // The flags are passed again because setParent without them would turn the dialog into a plain
  // child widget inside the parent. Doing it before show_message also lets fit_to_text use the
  // parent's screen.
  dialog->setParent(parent, dialog->windowFlags());
  // Reparenting can replace the native window, so the title bar is darkened again after the
  // constructor's call.
  set_dark_titlebar(dialog);
  dialog->show_message(message);
  delete dialog.data();
}

DialogHook<MessageWindow::MessageSignature>& MessageWindow::message_hook() {
  static DialogHook<MessageSignature> hook(show_over);
  return hook;
}

void MessageWindow::warning(QWidget* parent, const QString& title, const QString& message,
                            const QString& detail) {
  // A copy: the replacement may be taken out while it runs.
  const auto implementation = message_hook().current();
  implementation(parent, title, message, detail);
}
// Critical and information messages go through warning, so one installed replacement receives all
// three kinds, and its arguments do not say which was called.
void MessageWindow::critical(QWidget* parent, const QString& title, const QString& message,
                             const QString& detail) {
  warning(parent, title, message, detail);
}
void MessageWindow::information(QWidget* parent, const QString& title, const QString& message,
                                const QString& detail) {
  warning(parent, title, message, detail);
}

// InputDialog

InputDialog::InputDialog(QWidget* parent, const QString& title, const QString& label,
                         const QString& text)
    : QDialog(parent) {
  setWindowTitle(title);
  set_program_icon(this);
  setMinimumWidth(kMinimumWidth);
  resize(400, 150);
  apply_dark_frame(this);

  QVBoxLayout* layout = install_outer_layout(this);
  auto* form = new QFormLayout();
  auto* prompt = new QLabel(label, this);
  prompt->setFont(LABEL_FONT());
  line_edit = new QLineEdit(text, this);
  line_edit->setFont(LABEL_FONT());
  // With the initial text selected, the first key typed replaces it.
  line_edit->selectAll();
  line_edit->setFocus();
  // A prompt too long to share the line with the field stands above it.
  form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  form->addRow(prompt, line_edit);
  layout->addLayout(form);
  layout->addStretch();

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  buttons->addStretch();
  auto* cancel = make_button(QStringLiteral("Cancel"), this);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* ok = make_button(QStringLiteral("OK"), this);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  // Enter in the text field presses the default button, so typing and Enter accept the prompt.
  ok->setDefault(true);
  set_accent_style(ok);
  buttons->addWidget(cancel);
  buttons->addWidget(ok);
  layout->addLayout(buttons);
  // Then the dialog grows taller, as a long message does.
  fit_to_text(this, QSize(400, 150));
}

// Still readable after exec() returns, since closing hides the dialog without destroying it;
// get_text_with_dialog relies on this.
QString InputDialog::text() const { return line_edit->text(); }

DialogHook<InputDialog::GetTextSignature>& InputDialog::get_text_hook() {
  static DialogHook<GetTextSignature> hook(get_text_with_dialog);
  return hook;
}

// OK on an empty field returns an empty text with true, so callers tell it from a cancel by the
// flag alone.
std::pair<QString, bool> InputDialog::getText(QWidget* parent, const QString& title,
                                              const QString& label, const QString& text) {
  // Copied for the same reason as in confirm: installing another function during the call would
  // otherwise destroy the one running.
  const auto implementation = get_text_hook().current();
  return implementation(parent, title, label, text);
}

}  // namespace pelorix::gui
