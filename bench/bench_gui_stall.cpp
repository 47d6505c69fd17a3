// How long the real main window's event loop stalls while a user action runs
// and until its result is shown. A 5 ms heartbeat timer on the GUI thread
// records its ticks; an action's stall is the longest gap between two ticks
// from the moment it is triggered until its result is on screen. The window
// runs with synthetic 2592 x 1944 cameras, one of them streaming and
// calibrated (white-balance planes), the others with a stored record of the
// same; the profiles are saved from it. Offscreen, or on the X display of
// DISPLAY when it is set (QT_QPA_PLATFORM, when set, decides).
// Each gap is split by the GUI thread's own accounts, sampled at every tick:
// its CPU time, its wait in the run queue (schedstat) and the time it slept
// (a lock, a file, a child's start, a join; see ThreadTimes). Every action runs
// twice: on the machine as it is, and with a busy loop on every core that
// the bench starts itself, where only the time asleep is the window's own.
// Goals: every action's longest gap under 50 ms at p95 over 10 repeats, and
// under the busy loops the time asleep in one gap under 20 ms at p95.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/settings_widgets/wiener_settings.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/accordion_panel.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "tools/application_utils.hpp"
#include "tools/omp_runtime.hpp"
#include "tools/opencv_runtime.hpp"
#include "tools/settings_file/settings_file.hpp"
#include "GUI/pipeline_ops.hpp"
#include "bench_folder.hpp"

using namespace pelorix;
using namespace pelorix::gui;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kWidth = 2592, kHeight = 1944;
constexpr int kRepeats = 10;
constexpr double kGoalMs = 50.0;
constexpr double kAsleepGoalMs = 20.0;
constexpr auto kActionLimit = std::chrono::seconds(120);

// The windows' log folder, kept when the run fails (for the reason): moved
// out of the benchmark's temporary folder, which goes at the end.
QTemporaryDir* g_logs = nullptr;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The calling thread's time so far: on a CPU (its clock), waiting in the run
// queue for one (schedstat's second field), and seen asleep (state S or D)
// by a thread that looks every millisecond. On this kernel in a virtual
// machine schedstat misses some waits in the run queue (and the host's
// steal shows in neither), so wall minus CPU minus queue alone can call a
// preempted thread asleep; the looks alone can call a thread that ran
// between two late looks asleep. Each overstates, never understates much:
// a gap's time asleep is the smaller of the two.
class ThreadTimes {
 public:
  struct Sample {
    Clock::time_point at;
    int64_t cpu_ns = 0;
    int64_t queued_ns = 0;
    int64_t seen_asleep_ns = 0;
  };
  ThreadTimes() {
    pthread_getcpuclockid(pthread_self(), &cpu_clock_);
    const std::string task = "/proc/self/task/" + std::to_string(gettid());
    schedstat_ = ::open((task + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    looker_ = std::thread([this, stat = ::open((task + "/stat").c_str(), O_RDONLY | O_CLOEXEC)] {
      pthread_setname_np(pthread_self(), "asleep looker");
      Clock::time_point last = Clock::now();
      while (!stop_.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        char text[512];
        const ssize_t n = stat >= 0 ? ::pread(stat, text, sizeof text - 1, 0) : -1;
        const Clock::time_point now = Clock::now();
        if (n > 0) {
          text[n] = '\0';
          // The state follows the name, which may hold anything but ends at the last ')'.
          const char* end = std::strrchr(text, ')');
          if (end && end[1] == ' ' && (end[2] == 'S' || end[2] == 'D'))
            seen_asleep_ns_.fetch_add(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count(),
                std::memory_order_relaxed);
        }
        last = now;
      }
      if (stat >= 0) ::close(stat);
    });
  }
  ~ThreadTimes() {
    stop_ = true;
    looker_.join();
    if (schedstat_ >= 0) ::close(schedstat_);
  }
  ThreadTimes(const ThreadTimes&) = delete;
  ThreadTimes& operator=(const ThreadTimes&) = delete;

  Sample now() const {
    Sample s;
    s.at = Clock::now();
    timespec cpu{};
    clock_gettime(cpu_clock_, &cpu);
    s.cpu_ns = int64_t(cpu.tv_sec) * 1000000000 + cpu.tv_nsec;
    char text[128];
    if (schedstat_ >= 0) {
      const ssize_t n = ::pread(schedstat_, text, sizeof text - 1, 0);
      long long run = 0, queued = 0;
      if (n > 0 && (text[n] = '\0', std::sscanf(text, "%lld %lld", &run, &queued) == 2))
        s.queued_ns = queued;
    }
    s.seen_asleep_ns = seen_asleep_ns_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  clockid_t cpu_clock_{};
  int schedstat_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> seen_asleep_ns_{0};
  std::thread looker_;
};

// What one action's gaps came to: the longest, the time asleep inside it, and
// the most the thread slept within any one gap.
struct Stall {
  double gap_ms = 0.0;
  double asleep_in_gap_ms = 0.0;
  double asleep_ms = 0.0;
};

// The GUI thread's heartbeat: its accounts at every tick of a 5 ms timer.
class Heartbeat {
 public:
  Heartbeat() {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { mark(); });
    timer_.start(5);
  }
  // A sample outside the timer: the ends of an action count as ticks.
  void mark() { ticks_.push_back(times_.now()); }
  // The gaps between the ticks in [from, to].
  Stall stall(Clock::time_point from, Clock::time_point to) const {
    Stall out;
    const ThreadTimes::Sample* last = nullptr;
    for (const ThreadTimes::Sample& t : ticks_) {
      if (t.at < from) continue;
      if (t.at > to) break;
      if (last) {
        const double wall = ms(t.at - last->at);
        const double unaccounted =
            wall - double(t.cpu_ns - last->cpu_ns + t.queued_ns - last->queued_ns) / 1e6;
        const double seen = double(t.seen_asleep_ns - last->seen_asleep_ns) / 1e6;
        const double asleep = std::max(0.0, std::min(unaccounted, seen));
        if (wall > out.gap_ms) out = {wall, asleep, out.asleep_ms};
        out.asleep_ms = std::max(out.asleep_ms, asleep);
      }
      last = &t;
    }
    return out;
  }
  void forget() { ticks_.clear(); }

 private:
  ThreadTimes times_;
  QTimer timer_;
  std::vector<ThreadTimes::Sample> ticks_;
};

// A busy loop on every core while it lives: the load of a machine whose
// other work keeps every core taken.
class BusyCores {
 public:
  BusyCores() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i)
      spinners_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "busy core");
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyCores() {
    stop_ = true;
    for (std::thread& t : spinners_) t.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

// Widgets painted since the last forget(): a view counts as shown once it
// was painted.
class PaintWatch : public QObject {
 public:
  PaintWatch() { qApp->installEventFilter(this); }
  bool painted(const QObject* widget) const { return painted_.count(widget) > 0; }
  void forget() { painted_.clear(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted_.insert(watched);
    return false;
  }

 private:
  std::set<const QObject*> painted_;
};

// Turns the event loop until `done` holds (checked every millisecond);
// false when the limit passed.
bool run_until(const std::function<bool()>& done,
               Clock::duration limit = std::chrono::duration_cast<Clock::duration>(kActionLimit)) {
  const auto deadline = Clock::now() + limit;
  QEventLoop loop;
  QTimer poll;
  poll.setTimerType(Qt::PreciseTimer);
  bool ok = false;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done()) {
      ok = true;
      loop.quit();
    } else if (Clock::now() > deadline) {
      loop.quit();
    }
  });
  poll.start(1);
  if (done()) return true;
  loop.exec();
  return ok;
}

void settle(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(int(seconds * 1000), Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// One user action of the table: `prepare` (not timed) sets the scene,
// `act` is what the user does, `shown` says its result is on screen.
struct Action {
  const char* name;
  std::function<void(int repeat)> prepare;
  std::function<void(int repeat)> act;
  std::function<bool(int repeat)> shown;
  std::function<void(int repeat)> after;
};

// The window and its scene: a temporary settings file, data folder and
// image folder; one streaming camera "MAIN" and spare cameras to choose.
struct Scene {
  QTemporaryDir data;
  std::unique_ptr<Pelorix_GUI> win;
  std::unique_ptr<ScopedGetText> names;
  QTimer answer_messages;
  Heartbeat heartbeat;
  PaintWatch paints;
  // Per action, one stall per repeat: on the machine as it is, and under
  // the bench's busy loops.
  std::map<std::string, std::vector<Stall>> quiet, loaded;
  int compiles = 0;

  Scene() {
    setenv("XDG_DATA_HOME", data.path().toLocal8Bit().constData(), 1);
    // The window places and the thread count too: never the user's.
    const QString config = data.path() + "/config";
    setenv("XDG_CONFIG_HOME", config.toLocal8Bit().constData(), 1);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
    win = std::make_unique<Pelorix_GUI>();
    const std::filesystem::path folder = data.path().toStdString();
    win->set_settings_path(folder / "PLX_corvcameras.h5");
    win->profile_store_path = folder / "PLX_corvcameras.h5";
    win->save_image_path = folder / "images";
    // A build helper that starts and waits: the compile's child process.
    const std::filesystem::path helper = folder / "slow_build_helper";
    {
      QFile script(QString::fromStdString(helper.string()));
      script.open(QIODevice::WriteOnly);
      script.write("#!/bin/sh\necho '[PHASE] analyze'\nsleep 60\n");
    }
    QFile::setPermissions(QString::fromStdString(helper.string()),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    win->build_helper_path = helper;
    win->QMainWindow::show();
    win->resize(1600, 1000);
    // Message boxes of the set-up and of ended compiles: answered at once.
    QObject::connect(&answer_messages, &QTimer::timeout, [] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<MessageWindow*>(w); box && box->isVisible()) box->accept();
    });
    answer_messages.start(20);
    names = std::make_unique<ScopedGetText>(
        [this](QWidget*, const QString&, const QString&, const QString&) {
          return std::pair{QString("bench_%1").arg(++compiles), true};
        });

    win->manager->add_synth_camera("MAIN", kWidth, kHeight, 30, "gradient");
    for (int i = 0; i < kRepeats; ++i)
      win->manager->add_synth_camera("SPARE-" + std::to_string(i), kWidth, kHeight, 30,
                                     "gradient");
    win->cameraSelection->update_camera_selection(false);
    choose("MAIN");
    if (!run_until([&] { return view("MAIN") && idle(); })) fail("MAIN was not opened");
    calibrate();
    view("MAIN")->button_live_view->click();
    if (!run_until([&] { return view("MAIN")->is_streaming; })) fail("MAIN did not stream");
    settle(1.0);
  }
  // MAIN gets white-balance planes as a calibration gives them, and each
  // spare camera a stored record of the same.
  void calibrate() {
    Dict& wb = main_session()->pp_settings()->at("whiteBalance").as_dict();
    const cv::Size size = wb.at("red_Arr").as_array().size();
    for (const char* key : {"red_Arr", "green_Arr", "blue_Arr"}) {
      cv::Mat plane(size, CV_64F);
      cv::randu(plane, 0.8, 1.2);
      wb.set(key, plane);
    }
    win->save_settings();
    win->flush_settings_saves();
    const std::optional<Dict> record = load_camera_record(win->settings_path(), "MAIN");
    if (!record) fail("MAIN's record was not stored");
    for (int i = 0; i < kRepeats; ++i)
      save_camera_record(win->settings_path(), "SPARE-" + std::to_string(i), *record);
  }
  ~Scene() {
    win->close();
    win.reset();
  }

  [[noreturn]] static void fail(const char* why) {
    std::fprintf(stderr, "bench_gui_stall: %s\n", why);
    if (g_logs) {
      const std::filesystem::path logs = g_logs->path().toStdString();
      const std::filesystem::path kept =
          logs.parent_path().parent_path() / ("pelorix-bench-gui-stall-log-" + std::to_string(::getpid()));
      std::error_code ec;
      std::filesystem::rename(logs, kept, ec);
      std::fprintf(stderr, "the log is in %s\n", (ec ? logs : kept).c_str());
    }
    std::exit(1);
  }

  CameraViewWidget* view(const std::string& serial) const {
    return win->centerTabWidget->get_camera_widget(serial);
  }
  LiveSessionPtr main_session() const { return win->manager->get_session("MAIN"); }
  void choose(const std::string& serial) {
    const auto cameras = win->manager->available_cameras();
    const auto it = std::find(cameras.begin(), cameras.end(), serial);
    win->cameraSelection->setCurrentIndex(int(it - cameras.begin()) + 1);
  }
  // No pipeline build nor profile operation of the window under way.
  bool idle() const { return !win->pipeline_builds_pending() && !win->profile_work_pending(); }
  std::vector<std::string> running_chain() const {
    const auto pipeline = main_session()->pipeline();
    return pipeline ? pipeline->pp_types() : std::vector<std::string>{};
  }
  bool runs(const std::vector<std::string>& chain) const {
    return idle() && running_chain() == chain;
  }
  void set_chain(const std::vector<std::string>& rows) {
    win->pp_tab->pp_pipeline->clear();
    for (const auto& r : rows) win->pp_tab->pp_pipeline->addItem(QString::fromStdString(r));
    win->apply_postprocessing(false);
    win->pp_tab->compile_pipeline_button->setEnabled(true);  // as after an edit
    if (!run_until([&] { return runs(rows); })) fail("the chain was not built");
  }
  void set_mode(bool colour) {
    (colour ? win->cam_tab->radioButton_clr : win->cam_tab->radioButton_mono)->click();
    if (!run_until([&] { return idle() && main_session()->clr() == colour; }))
      fail("the mode did not change");
  }

  void measure(const Action& a, std::vector<Stall>& samples) {
    for (int r = 0; r < kRepeats; ++r) {
      if (a.prepare) a.prepare(r);
      settle(0.2);
      heartbeat.forget();
      paints.forget();
      // The tick just before the action counts: an action done at once
      // still shows the time it held the thread.
      const auto start = Clock::now();
      heartbeat.mark();
      bool acted = false;
      QTimer::singleShot(0, [&a, &acted, r] {
        a.act(r);
        acted = true;
      });
      if (!run_until([&] { return acted && a.shown(r); }))
        fail((std::string(a.name) + " showed no result within the limit").c_str());
      heartbeat.mark();
      samples.push_back(heartbeat.stall(start, Clock::now()));
      if (a.after) a.after(r);
    }
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

std::vector<Action> actions(Scene& s) {
  Pelorix_GUI& w = *s.win;
  const std::vector<std::string> plain{"basic"}, wiener{"basic", "wienerFilter"},
      three{"basic", "wienerFilter", "normalize"}, swapped{"basic", "normalize", "wienerFilter"};
  auto select_available = [&w](const char* key) {
    w.pp_tab->pp_available->clearSelection();
    const auto found = w.pp_tab->pp_available->findItems(key, Qt::MatchExactly);
    if (found.isEmpty()) Scene::fail("no such step in the available list");
    found.front()->setSelected(true);
  };
  auto centre_text = [](int r) { return QString::number(900 + 20 * (r % 2)); };
  // Two counts in turn, within the spin box's range.
  auto thread_count = [&w](int r) {
    return std::min(w.pp_tab->ompThreadSpin->maximum(), r % 2 ? 2 : 4);
  };
  auto picture = [](const QLabel* label) { return label->pixmap(Qt::ReturnByValue).cacheKey(); };
  auto previews = std::make_shared<std::pair<qint64, qint64>>();
  // The images saved so far (the loaded run follows the quiet one).
  auto saved = std::make_shared<int>();
  auto saved_images = [](const Pelorix_GUI& w) {
    return QDir(QString::fromStdString(w.save_image_path.string()))
        .entryList({"PLX_corvimage_*.png"}, QDir::Files)
        .size();
  };
  return {
      {"choose a camera", nullptr,
       [&s](int r) { s.choose("SPARE-" + std::to_string(r)); },
       [&s](int r) {
         const CameraViewWidget* view = s.view("SPARE-" + std::to_string(r));
         return view && s.idle() && s.paints.painted(view->imageLabel);
       },
       [&s, &w](int r) {
         const std::string serial = "SPARE-" + std::to_string(r);
         w._on_session_tab_closed(serial);
         if (!run_until([&] { return !w.manager->get_session(serial); }))
           Scene::fail("a spare camera did not close");
         w.centerTabWidget->switch_to_session("MAIN");
         run_until([&] { return s.idle(); });
       }},
      {"add wienerFilter",
       [&s, plain, select_available](int) {
         s.set_chain(plain);
         select_available("wienerFilter");
       },
       [&w](int) { w.pp_tab->pp_addButton->click(); },
       [&s, wiener](int) { return s.runs(wiener); }, nullptr},
      {"remove wienerFilter", [&s, &w, wiener](int) {
         s.set_chain(wiener);
         w.pp_tab->pp_pipeline->clearSelection();
         w.pp_tab->pp_pipeline->item(1)->setSelected(true);
       },
       [&w](int) { w.pp_tab->pp_removeButton->click(); },
       [&s, plain](int) { return s.runs(plain); }, nullptr},
      {"reorder", [&s, &w, three](int) {
         s.set_chain(three);
         w.pp_tab->pp_pipeline->setCurrentRow(2);
       },
       [&w](int) { w.pp_tab->pp_upButton->click(); },
       [&s, swapped](int) { return s.runs(swapped); }, nullptr},
      {"load a profile",
       [&s, &w, plain](int r) {
         s.set_chain(plain);
         w._populate_available_apps();
         run_until([&] { return s.idle(); });
         w.app_tab->select_app(r % 2 ? "wiener_b" : "wiener_a");
       },
       [&w](int) { w.app_tab->app_enableButton->click(); },
       [&s, wiener](int) { return s.runs(wiener); }, nullptr},
      {"save a profile",
       [&s, &w, wiener](int r) {
         s.set_chain(wiener);
         w.app_tab->set_loaded_app(r % 2 ? "wiener_b" : "wiener_a");
       },
       [&w](int) { w.app_tab->app_saveButton->click(); },
       [&s](int) { return s.idle(); }, nullptr},
      {"apply centres",
       [&s, &w, wiener, centre_text](int r) {
         s.set_chain(wiener);
         w.rgb_tab->redChannelXTextEdit->setText(centre_text(r));
       },
       [&w](int) { w.apply_centers(); },
       [&s, centre_text](int r) {
         if (!s.idle()) return false;
         const Value& centre =
             s.main_session()->pp_settings()->at("basic").as_dict().at("red_channel_centre");
         return centre.as_list().at(1).to_int("centre") == centre_text(r).toLongLong();
       },
       nullptr},
      {"press Compile", [&s, wiener](int) { s.set_chain(wiener); },
       [&w](int) { w.pp_tab->compile_pipeline_button->click(); },
       [&w](int) {
         return w._compile_process && w._compile_process->state() == QProcess::Running;
       },
       [&w](int) {
         if (w._compile_process) w._compile_process->kill();
         run_until([&] { return !w._compile_process; });
       }},
      {"open the Wiener-filter dialog",
       [&s, &w, wiener](int) {
         s.set_chain(wiener);
         w.pp_tab->pp_pipeline->setCurrentRow(1);
       },
       [&w](int) { w.pp_tab->pp_settings_button->click(); },
       [&w](int) {
         auto* dialog = dynamic_cast<WF_Settings*>(w.settings_widgets_mono.at("wienerFilter").get());
         return dialog && dialog->isVisible() && dialog->plots_ready();
       },
       [&w](int) { w.settings_widgets_mono.at("wienerFilter")->window()->close(); }},
      {"Capture",
       [&s, &w, wiener](int) {
         s.set_chain(wiener);
         // The previews are shown: the section that holds them is open.
         AccordionPanel* sections = w.cam_tab->accordion;
         for (int i = 0; i < sections->sectionCount(); ++i)
           if (sections->header(i)->text().contains("Captured Images") &&
               sections->activeSection() != i)
             sections->setActiveSection(i);
         w.right_tab_widget->setCurrentWidget(w.cam_tab->scroll_area);
         // A capture while frame processing is paused shows no preview.
         if (!run_until([&w] { return !w.manager->pause_frame_processing(); }))
           Scene::fail("frame processing stays paused");
       },
       // What the previews show is taken just before the click.
       [&s, &w, previews, picture](int) {
         *previews = {picture(w.captureLabel1), picture(w.captureLabel2)};
         s.view("MAIN")->button_capture->click();
       },
       // The preview is on show: a preview label holds a new picture.
       [&w, previews, picture](int) {
         return std::pair{picture(w.captureLabel1), picture(w.captureLabel2)} != *previews;
       },
       nullptr},
      {"Save", [&w, saved, saved_images](int) { *saved = saved_images(w); },
       [&s](int) { s.view("MAIN")->button_save->click(); },
       [&w, saved, saved_images](int) { return saved_images(w) > *saved; }, nullptr},
      {"change the thread count", [&s, wiener](int) { s.set_chain(wiener); },
       [&w, thread_count](int r) { w.pp_tab->ompThreadSpin->setValue(thread_count(r)); },
       [thread_count](int r) {
         return omp_runtime::get_max_threads() == thread_count(r) &&
                opencv_runtime::get_num_threads() == thread_count(r);
       },
       nullptr},
      {"switch mono/colour", [&s, wiener](int) { s.set_chain(wiener); },
       [&w](int r) {
         (r % 2 ? w.cam_tab->radioButton_mono : w.cam_tab->radioButton_clr)->click();
       },
       [&s](int r) { return s.idle() && s.main_session()->clr() == (r % 2 == 0); },
       [&s](int r) {
         if (r % 2 == 0) s.set_mode(false);
       }},
  };
}

// Two profiles saved by the window from the calibrated camera running the
// Wiener filter (two strengths).
void store_profiles(Scene& s) {
  Pelorix_GUI& w = *s.win;
  s.set_chain({"basic", "wienerFilter"});
  for (const char* name : {"wiener_a", "wiener_b"}) {
    if (!save_application_profile(name, new_profile_template(), w.profile_store_path).first)
      Scene::fail("a profile could not be made");
    Dict& wiener = s.main_session()->pp_settings()->at("wienerFilter").as_dict();
    wiener.set("sigma_x", name[7] == 'a' ? 1.0 : 1.5);
    w.app_tab->set_loaded_app(name);
    w.save_app();
    if (!run_until([&] { return s.idle(); })) Scene::fail("a profile was not saved");
  }
  const auto stored = load_application_profile("wiener_b", w.profile_store_path).first;
  const Dict pp =
      stored ? stored->at("app_settings").as_dict().at("pp_settings").as_dict() : Dict{};
  if (!pp.contains("whiteBalance"))
    Scene::fail("the profiles were not saved from the calibrated camera");
}

std::vector<double> field(const std::vector<Stall>& stalls, double Stall::*member) {
  std::vector<double> v;
  for (const Stall& s : stalls) v.push_back(s.*member);
  return v;
}

double longest(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

void BM_Stall(benchmark::State& state, Scene& scene, const Action& action, bool busy) {
  for (auto _ : state) {
    std::vector<Stall>& stalls = (busy ? scene.loaded : scene.quiet)[action.name];
    {
      std::optional<BusyCores> load;
      if (busy) load.emplace();
      scene.measure(action, stalls);
    }
    const std::vector<double> gaps = field(stalls, &Stall::gap_ms),
                              asleep = field(stalls, &Stall::asleep_ms);
    state.SetIterationTime(longest(gaps) / 1e3);
    state.counters["p50_ms"] = percentile(gaps, 0.5);
    state.counters["p95_ms"] = percentile(gaps, 0.95);
    state.counters["asleep_p95_ms"] = percentile(asleep, 0.95);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // On the X display when there is one, else offscreen.
  if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("PELORIX_NO_EAGER_PROBE", "1", 0);
  bench::own_temp_folder();
  // --help prints and ends here, before the scene is made.
  benchmark::Initialize(&argc, argv);
  QTemporaryDir logs;
  g_logs = &logs;
  setenv("PELORIX_SMOKE_LOG_DIR", logs.path().toLocal8Bit().constData(), 1);
  QApplication app(argc, argv);
  log::set_level(spdlog::level::warn);

  Scene scene;
  store_profiles(scene);
  const std::vector<Action> table = actions(scene);
  for (const bool busy : {false, true})
    for (const Action& a : table)
      benchmark::RegisterBenchmark(
          (std::string(busy ? "gui_stall_busy_cores/" : "gui_stall/") + a.name).c_str(),
          [&scene, &a, busy](benchmark::State& s) { BM_Stall(s, scene, a, busy); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nplatform: %s\n", QGuiApplication::platformName().toLocal8Bit().constData());
  for (const Action& a : table) {
    const auto it = scene.quiet.find(a.name);
    if (it == scene.quiet.end() || it->second.empty()) continue;
    const std::vector<double> gaps = field(it->second, &Stall::gap_ms),
                              asleep = field(it->second, &Stall::asleep_in_gap_ms);
    const double p95 = percentile(gaps, 0.95);
    std::printf("GUI stall %s: p95 %.1f ms, max %.1f ms (goal %.0f ms), asleep in it p95 %.1f ms, "
                "max %.1f ms%s\n",
                a.name, p95, longest(gaps), kGoalMs, percentile(asleep, 0.95), longest(asleep),
                p95 < kGoalMs ? "" : "  over the goal");
  }
  std::printf("\nwith a busy loop on each of %u cores (goal: asleep p95 under %.0f ms):\n",
              std::max(1u, std::thread::hardware_concurrency()), kAsleepGoalMs);
  std::string over;
  for (const Action& a : table) {
    const auto it = scene.loaded.find(a.name);
    if (it == scene.loaded.end() || it->second.empty()) continue;
    const std::vector<double> asleep = field(it->second, &Stall::asleep_ms);
    const double p95 = percentile(asleep, 0.95);
    std::printf("GUI asleep %s: p95 %.1f ms, max %.1f ms\n", a.name, p95, longest(asleep));
    if (p95 >= kAsleepGoalMs) over += std::string(over.empty() ? "" : ", ") + a.name;
  }
  for (const Action& a : table) {
    const auto it = scene.loaded.find(a.name);
    if (it == scene.loaded.end() || it->second.empty()) continue;
    const std::vector<double> gaps = field(it->second, &Stall::gap_ms);
    std::printf("GUI stall under load %s: p95 %.1f ms, max %.1f ms\n", a.name,
                percentile(gaps, 0.95), longest(gaps));
  }
  if (!over.empty()) std::printf("asleep over the goal: %s\n", over.c_str());
  return 0;
}
