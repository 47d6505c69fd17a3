// The pure logic of pipeline management, apart from the widgets it drives:
// chain edits, profile records, compile output and build-log reading, copy
// names, thread counts, and the pause guard every rebuild holds.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace pelorix {
class Manager;
}

namespace pelorix::gui {

// Holds the Manager's frame processing paused for a scope: pauses when it
// was running and resumes on every way out; a pause held by an outer owner
// stays in force.
class FramePause {
 public:
  explicit FramePause(Manager& manager);
  ~FramePause();
  FramePause(const FramePause&) = delete;
  FramePause& operator=(const FramePause&) = delete;

 private:
  Manager& manager_;
  bool paused_here_ = false;
};

using IsCompiled = std::function<bool(const std::string&)>;
using Chain = std::vector<std::string>;

// ---------------------------------------------------------------- chain edits

struct ChainWarning {
  QString title;
  QString message;
};

struct ChainAdd {
  Chain rows;
  std::optional<ChainWarning> warning;  // shown before the list changes
};
// Adds the picks (in selection order) to the chain: a compiled pick replaces
// the whole chain with itself (the first compiled pick only); regular picks
// are appended unless the chain holds a compiled row.
ChainAdd chain_add(const Chain& chain, const std::vector<std::string>& picks,
                   const IsCompiled& is_compiled);

struct ChainRemove {
  Chain rows;
  bool removed_compiled = false;
};
// Removes the selected rows (their row numbers before removal, in selection
// order): row 0 only when it is compiled.
ChainRemove chain_remove(const Chain& chain, const std::vector<int>& selected_rows,
                         const IsCompiled& is_compiled);

// Moves row `current` up (delta -1, rows 2 and below) or down (delta +1,
// rows 1 to count - 2); the new current row, or none when nothing moves.
std::optional<int> chain_move(Chain& chain, int current, int delta);

// The entry made for a step `key` the settings lack: the step's default
// entry where the program has one, else {enabled}, either sized like
// `basic` (a step cannot be made without its sizes and settings).
Dict default_step_entry(const Dict& pp, const std::string& key);

// Compile is offered for a chain with rows and no compiled row.
bool compile_button_enabled(const Chain& chain, const IsCompiled& is_compiled);

// The chain a rebuild builds: the first compiled row alone when there is one.
Chain chain_to_build(const Chain& chain, const IsCompiled& is_compiled);

// ---------------------------------------------------------------- profiles

// The stored chain of a profile's processing settings: its `active` list (or
// ["basic"]), with `basic` put in front when missing.
Chain profile_chain(const Dict& pp);

// Merges the step entries of a profile or a stored camera record into the
// live settings: entries that are dictionaries (not `active`) merge into
// existing ones or are added as copies; others are ignored. A field that is
// none by default and missing from a stored entry becomes none (the file
// keeps no none).
void merge_profile_steps(Dict& live_pp, const Dict& profile_pp);

// The record a new profile starts from.
Dict new_profile_template();

// The first free copy name of `source`: source_copy, source_copy2, ...
std::string next_copy_name(const std::string& source, const std::vector<std::string>& existing);

// ---------------------------------------------------------------- compile

using PhaseLabels = std::vector<std::pair<std::string_view, std::string_view>>;
// The label of a build-helper line "[PHASE] <id>" whose id the table has;
// none for other lines.
std::optional<QString> compile_phase_label(const QString& line, const PhaseLabels& labels);

// Splits the helper's output into whole lines: a line cut between two reads
// is joined with its rest; `finish` hands out an unterminated last line.
class LineJoiner {
 public:
  QStringList feed(const QByteArray& bytes);
  QStringList finish();

 private:
  QByteArray pending_;
  bool cr_ended_read_ = false;
};

// The failure detail of a build log: the last 25 flagged lines (ERROR,
// error, not found, failed in any case), else the last 25 non-blank ones.
QString compile_log_detail(const QString& log_text);

// ---------------------------------------------------------------- threads

// The stored thread count: an integer (or integer text) clamped to
// 1..hw_concurrency; anything else gives `fallback`, clamped alike.
int stored_thread_count(const QVariant& stored, int fallback, int hw_concurrency);

}  // namespace pelorix::gui
