/*
 * Works out chain edits, profile merges, copy names, compile output and thread counts from plain
 * values, leaving the display of results and warnings to the caller. The chain functions learn
 * through a predicate which steps are compiled, and return new chains except for chain_move, which
 * edits in place. They share two rules: adding a compiled step leaves it alone in the chain, and a
 * regular first row is neither removed nor moved. State between calls is held only by FramePause,
 * which remembers whether it set the pause, and LineJoiner, which keeps the unfinished end of a
 * read.
 */
#include "GUI/pipeline_ops.hpp"

#include <QRegularExpression>
#include <algorithm>
#include <set>

#include "core/defaults.hpp"
#include "core/manager.hpp"

namespace pelorix::gui {

// Only the guard that set the pause lifts it: a nested guard finds processing already paused,
// leaves paused_here_ false and does nothing at its end.
FramePause::FramePause(Manager& manager) : manager_(manager) {
  if (!manager_.pause_frame_processing()) {
    manager_.set_pause_frame_processing(true);
    paused_here_ = true;
  }
}

FramePause::~FramePause() {
  if (!paused_here_) return;
  // An exception leaving a destructor would end the program, so a failed resume is swallowed.
  try {
    manager_.set_pause_frame_processing(false);
  } catch (...) {
  }
}

// ---------------------------------------------------------------- chain edits

namespace {

bool any_compiled(const Chain& chain, const IsCompiled& is_compiled) {
  return std::any_of(chain.begin(), chain.end(), is_compiled);
}

}  // namespace

// With basic and a in the chain, picking the compiled c together with b gives just c and a
// warning.
ChainAdd chain_add(const Chain& chain, const std::vector<std::string>& picks,
                   const IsCompiled& is_compiled) {
  ChainAdd result{chain, std::nullopt};
  std::vector<std::string> compiled, regular;
  for (const auto& p : picks) (is_compiled(p) ? compiled : regular).push_back(p);
  if (!compiled.empty()) {
    // Warns only when something is lost; a single compiled pick for an empty chain replaces
    // nothing.
    if (!chain.empty() || compiled.size() > 1 || !regular.empty())
      result.warning = ChainWarning{
          "Compiled Pipeline Active",
          "A compiled pipeline replaces the entire processing chain. Other steps were removed."};
    result.rows = {compiled.front()};
    return result;
  }
  for (const auto& p : regular) {
    // Only regular picks get this far, so a compiled row found here was in the chain before, and
    // the chain is returned unchanged with the warning.
    if (any_compiled(result.rows, is_compiled)) {
      result.warning = ChainWarning{
          "Compiled Pipeline Active",
          "Remove the compiled pipeline first before adding regular processing steps."};
      break;
    }
    result.rows.push_back(p);
  }
  return result;
}

// Marks rows by their original numbers and builds the result afterwards, so the order of selection
// does not matter: from basic, a, b, selecting rows 2 and 0 leaves basic, a.
ChainRemove chain_remove(const Chain& chain, const std::vector<int>& selected_rows,
                         const IsCompiled& is_compiled) {
  ChainRemove result{chain, false};
  // Each recorded row is taken out where it stands now: earlier removals
  // shift it up.
  std::vector<bool> gone(chain.size(), false);
  for (int row : selected_rows) {
    // Rows out of range and rows selected twice are skipped.
    if (row < 0 || size_t(row) >= chain.size() || gone[size_t(row)]) continue;
    const bool compiled = is_compiled(chain[size_t(row)]);
    if (row == 0 && !compiled) continue;
    gone[size_t(row)] = true;
    if (compiled) result.removed_compiled = true;
  }
  result.rows.clear();
  for (size_t i = 0; i < chain.size(); ++i)
    if (!gone[i]) result.rows.push_back(chain[i]);
  return result;
}

// The range test relies on delta being -1 or +1. In a chain of four, rows 2 and 3 can go up and
// rows 1 and 2 down, so row 0 is never swapped.
std::optional<int> chain_move(Chain& chain, int current, int delta) {
  const int n = int(chain.size());
  const bool can = delta < 0 ? current >= 2 && current < n : current >= 1 && current < n - 1;
  if (!can) return std::nullopt;
  std::swap(chain[size_t(current)], chain[size_t(current + delta)]);
  return current + delta;
}

Dict default_step_entry(const Dict& pp, const std::string& key) {
  Dict entry{{"enabled", true}};
  // A deep copy, so that changing the new entry leaves the shared defaults alone.
  if (const Value* d = get_default_postproc_settings().get(key); d && d->is_dict())
    entry = deep_copy(d->as_dict());
  // The sizes of basic override those of the defaults; a size that basic lacks stays as the entry
  // has it. The inner key hides the step's name.
  if (const Value* basic = pp.get("basic"); basic && basic->is_dict())
    for (const char* key : {"mono_image_size", "rgb_image_size"})
      if (const Value* v = basic->as_dict().get(key)) entry.set(key, *v);
  return entry;
}

bool compile_button_enabled(const Chain& chain, const IsCompiled& is_compiled) {
  return !chain.empty() && !any_compiled(chain, is_compiled);
}

Chain chain_to_build(const Chain& chain, const IsCompiled& is_compiled) {
  for (const auto& name : chain)
    if (is_compiled(name)) return {name};
  return chain;
}

// ---------------------------------------------------------------- profiles

Chain profile_chain(const Dict& pp) {
  Chain active;
  const Value* stored = pp.empty() ? nullptr : pp.get("active");
  // A missing or non-list entry means just basic. An empty list stays a list and gets basic from
  // the insertion below, and items that are not strings are dropped.
  if (stored && stored->is_list()) {
    for (const Value& v : stored->as_list())
      if (v.is_string()) active.push_back(v.as_string());
  } else {
    active = {"basic"};
  }
  if (std::find(active.begin(), active.end(), "basic") == active.end())
    active.insert(active.begin(), "basic");
  return active;
}

// Merges field by field: fields that only the live entry has are kept, apart from the none rule
// below, and copied values share nothing with the profile.
void merge_profile_steps(Dict& live_pp, const Dict& profile_pp) {
  for (const auto& [key, value] : profile_pp) {
    if (key == "active" || !value.is_dict()) continue;
    const Dict& stored = value.as_dict();
    Value* live = live_pp.get(key);
    if (!live || !live->is_dict()) {
      live_pp.set(key, deep_copy(stored));
      continue;
    }
    Dict& held = live->as_dict();
    for (const auto& [field, v] : stored) held.set(field, deep_copy(v));
    // The absence of such a field stands for none: if its default is none, the live value is 5 and
    // the profile lacks it, the 5 is cleared. Absent fields with another default keep their live
    // value.
    if (const Value* defaults = DFLT_POSTPROC_SETTINGS().get(key); defaults && defaults->is_dict())
      for (const auto& [field, v] : defaults->as_dict())
        if (v.is_none() && !stored.contains(field)) held.set(field, Value());
  }
}

Dict new_profile_template() {
  return Dict{{"app_id", "simple_capture"},
              {"camera_serials", List{}},
              {"sessions", List{}},
              {"app_settings",
               Dict{{"camera_settings", Dict{}},
                    {"pp_settings",
                     Dict{{"active", List{Value("basic")}}, {"basic", Dict{{"enabled", true}}}}},
                    {"display_settings", Dict{}}}}};
}

// The first candidate has no number and counting starts at 2: with a_copy and a_copy2 taken, a
// gives a_copy3.
std::string next_copy_name(const std::string& source, const std::vector<std::string>& existing) {
  const std::set<std::string> taken(existing.begin(), existing.end());
  std::string candidate = source + "_copy";
  for (int counter = 2; taken.count(candidate); ++counter)
    candidate = source + "_copy" + std::to_string(counter);
  return candidate;
}

// ---------------------------------------------------------------- compile

std::optional<QString> compile_phase_label(const QString& line, const PhaseLabels& labels) {
  const QString trimmed = line.trimmed();
  if (!trimmed.startsWith(QStringLiteral("[PHASE] "))) return std::nullopt;
  // Skips the eight characters of the prefix. A line with no id has lost the prefix's last space
  // to the trimming and was turned away above.
  const std::string id = trimmed.mid(8).trimmed().toStdString();
  for (const auto& [phase, label] : labels)
    if (phase == id) return QString::fromUtf8(label.data(), int(label.size()));
  return std::nullopt;
}

// Accepts \n, \r and \r\n as line ends, even when a pair is split between reads: "ab\r" gives ab
// at once, and "\ncd" next drops the \n and holds cd back.
QStringList LineJoiner::feed(const QByteArray& bytes) {
  // A "\r" that ended the last read may be the first half of "\r\n".
  pending_ += cr_ended_read_ && bytes.startsWith('\n') ? bytes.mid(1) : bytes;
  cr_ended_read_ = false;
  QStringList lines;
  int start = 0;
  for (int i = 0; i < pending_.size(); ++i) {
    const char c = pending_[i];
    if (c != '\n' && c != '\r') continue;
    // Decoded only when the line is complete, so a UTF-8 character cut between two reads is whole
    // again.
    lines << QString::fromUtf8(pending_.mid(start, i - start));
    if (c == '\r') {
      if (i + 1 < pending_.size() && pending_[i + 1] == '\n')
        ++i;
      else if (i + 1 == pending_.size())
        cr_ended_read_ = true;
    }
    start = i + 1;
  }
  // Keeps the bytes after the last line end for the next feed or for finish.
  pending_ = pending_.mid(start);
  return lines;
}

QStringList LineJoiner::finish() {
  QStringList lines;
  if (!pending_.isEmpty()) lines << QString::fromUtf8(pending_);
  pending_.clear();
  return lines;
}

QString compile_log_detail(const QString& log_text) {
  QStringList lines;
  for (QString line : log_text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
    if (line.trimmed().isEmpty()) continue;
    while (!line.isEmpty() && line.back().isSpace()) line.chop(1);
    lines << line;
  }
  QStringList flagged;
  for (const QString& line : lines)
    if (line.contains(QLatin1String("ERROR")) || line.contains(QLatin1String("error")) ||
        line.contains(QLatin1String("not found")) ||
        line.contains(QLatin1String("failed"), Qt::CaseInsensitive))
      flagged << line;
  // With no flagged line, the end of the whole log has to serve as the detail.
  const QStringList& chosen = flagged.isEmpty() ? lines : flagged;
  // The start is held at 0 for short logs: 40 lines start at index 15, and 10 lines are all kept.
  return chosen.mid(std::max(0, int(chosen.size()) - 25)).join('\n');
}

// ---------------------------------------------------------------- threads

int stored_thread_count(const QVariant& stored, int fallback, int hw_concurrency) {
  int count = fallback;
  if (stored.isValid() && !stored.isNull()) {
    bool ok = false;
    // Goes through text so that numbers and number strings are read alike; text that is no integer
    // leaves the fallback in place.
    const int v = stored.toString().trimmed().toInt(&ok);
    if (ok) count = v;
  }
  // The inner max keeps the upper bound at 1 or more, as std::clamp requires, when the concurrency
  // is given as 0. A stored " 12 " with 8 hardware threads gives 8.
  return std::clamp(count, 1, std::max(1, hw_concurrency));
}

}  // namespace pelorix::gui
