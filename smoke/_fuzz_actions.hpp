// The fuzz actions: the context every action gets, the action record, the
// fixed table of 54 actions with their weights, the weighted pick among the
// eligible ones, the state signature the fuzzer records before each step, and
// the small probes the actions share.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "smoke/rng.hpp"
#include "smoke/window_links.hpp"

class QListWidget;

namespace pelorix {
class LiveSession;
}

namespace pelorix::smoke {

// The state of one iteration: the window, the manager, the run's generator,
// the injected serials and what actions keep between steps ("app_seq",
// "apps_created"). A new one per iteration.
struct FuzzCtx {
  WindowLinks& widget;
  Manager& manager;
  Rng& rng;
  std::vector<std::string> serials;
  Dict extras;
};

struct Action {
  std::string name;
  std::function<void(FuzzCtx&)> fn;
  std::function<bool(FuzzCtx&)> can_run;
  double weight = 1.0;
  std::string description;
  std::string cost = "fast";
};

inline constexpr double _W_COMMON = 3.0;
inline constexpr double _W_FREQUENT = 2.0;
inline constexpr double _W_OCCASIONAL = 1.0;
inline constexpr double _W_RARE = 0.3;

inline const std::vector<std::string> _RGB_EDIT_NAMES = {
    "redChannelXTextEdit", "greenChannelXTextEdit", "blueChannelXTextEdit", "channelWidthTextEdit",
    "redChannelYTextEdit", "greenChannelYTextEdit", "blueChannelYTextEdit", "channelHeightTextEdit"};
inline const std::vector<std::string> _CROP_MONO_EDIT_NAMES = {
    "displayCropMonoCenterRowEdit", "displayCropMonoCenterColEdit", "displayCropMonoHeightEdit",
    "displayCropMonoWidthEdit"};
inline const std::vector<std::string> _CROP_CLR_EDIT_NAMES = {
    "displayCropClrCenterRowEdit", "displayCropClrCenterColEdit", "displayCropClrHeightEdit",
    "displayCropClrWidthEdit"};

// The 54 actions in their fixed order: the order fixes which action a seed picks.
const std::vector<Action>& ACTIONS();
// The row of that name; KeyError when the table has none.
const Action& action_named(std::string_view name);

// One eligible action drawn by weight (one uniform draw), or null when none is
// eligible (no draw). Every row's can_run is asked, slow rows included.
const Action* pick_action(Rng& rng, FuzzCtx& ctx, bool include_slow = false,
                          const std::vector<Action>& actions = ACTIONS());

// (sessions, streaming, pipeline, colour, profiles).
using StateSignature = std::array<int64_t, 5>;
StateSignature state_signature(FuzzCtx& ctx);
// "(0, 1, 2, 0, 0)".
std::string signature_text(const StateSignature& s);

// ---- probes
std::shared_ptr<LiveSession> _active_session(FuzzCtx& ctx);
bool _has_active_session(FuzzCtx& ctx);
bool _is_streaming(FuzzCtx& ctx);
int64_t _pipeline_count(FuzzCtx& ctx);
std::vector<std::string> _available_pps(FuzzCtx& ctx);
std::vector<std::string> _pipeline_pp_names(FuzzCtx& ctx);
std::optional<std::string> _selected_app_name(FuzzCtx& ctx);
std::optional<std::string> _pick_random_app(FuzzCtx& ctx);
bool _select_in(QListWidget& list_widget, const std::string& name);
void _toggle_checkbox(FuzzCtx& ctx, std::string_view tab_attr, std::string_view cb_attr);
void _click_align_button(FuzzCtx& ctx, std::string_view btn_attr);
void _change_crop_geometry(FuzzCtx& ctx, const std::vector<std::string>& names);
QObject* _get_logging_window(FuzzCtx& ctx);

// A left click at the widget's centre, as the user makes it; TypeError for
// anything but a widget.
void click(QObject* button);

}  // namespace pelorix::smoke
