// The Processing page: the available list by category with compiled
// pipelines, the chain list, and its build.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <set>

#include "common/errors.hpp"
#include "core/step_classes.hpp"
#include "GUI/docks/settings_dock/postproc_tab.hpp"
#include "GUI/theme.hpp"
#include "tests/GUI/dock/dock_test_support.hpp"
#include "tools/omp_runtime.hpp"

using namespace pelorix;
using namespace pelorix::gui;
using namespace pelorix::gui::test;
using test_support::LogCapture;

namespace {

// Registered compiled pipelines, and names that only is_compiled knows.
class FakeRegistry : public PipelineRegistryView {
 public:
  // names stands for the registered pipelines; compiled_only holds names that is_compiled confirms
  // but that neither name list returns.
  FakeRegistry(std::vector<std::string> names, std::set<std::string> compiled_only = {})
      : names_(std::move(names)), compiled_only_(std::move(compiled_only)) {}
  std::vector<std::string> names() const override { return names_; }
  // The mode is ignored, so a pipeline becomes a mismatch row in these tests because its name is
  // absent from the offered keys: with keys {"A"} and names {"A", "B"}, B is the mismatch.
  std::vector<std::string> names_for_mode(bool) const override { return names_; }
  bool is_compiled(const std::string& name) const override {
    // Either source is enough, so "ghost" is compiled here and yet missing from names().
    return compiled_only_.count(name) || std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  std::vector<std::string> names_;
  std::set<std::string> compiled_only_;
};

// A row as the tests spell it: "H:" header, "M:" mode mismatch, plain text
// for an ordinary row.
QStringList rows(const QListWidget& list) {
  // Flattens the list to strings in display order, so one comparison checks text, order and the
  // kind of each row.
  QStringList out;
  for (int i = 0; i < list.count(); ++i) {
    const QListWidgetItem* item = list.item(i);
    // The flags are compared as a whole, not bit by bit: an item with any flag besides
    // ItemIsEnabled reads as an ordinary row, so losing the dead or greyed state shows up as a
    // missing prefix.
    if (item->flags() == Qt::NoItemFlags)
      out << "H:" + item->text();
    else if (item->flags() == Qt::ItemIsEnabled)
      out << "M:" + item->text();
    else
      out << item->text();
  }
  return out;
}

// header("Basic") gives "H:── Basic ──": the item text with the prefix rows() puts before an item
// that has no flags.
QString header(const char* title) { return QString::fromUtf8("H:── ") + title + QString::fromUtf8(" ──"); }

// Members are built in declaration order and destroyed in reverse. The manager takes the logger,
// so the logger must stand above it, and the log capture outlives both.
struct PPFixture : ::testing::Test {
  LogCapture log;
  log::Logger logger = log::get("Pelorix.test");
  Manager manager{logger};
  Recorder recorder;
};

}  // namespace

TEST(PPCategories, HoldExactlyTheStepClassKeys) {
  // A multiset keeps repeats, so a key listed under two categories makes the comparison fail; a
  // plain set would hide it.
  std::multiset<std::string> listed;
  for (const auto& [title, keys] : _PP_CATEGORIES()) listed.insert(keys.begin(), keys.end());
  std::multiset<std::string> classes;
  for (const auto& [key, factory] : PP_CLASSES_MAP()) classes.insert(key);
  EXPECT_EQ(listed, classes);
  // Pins the number as well: a step class added to both the map and the categories still fails
  // here until the count is raised.
  EXPECT_EQ(listed.size(), 33u);
}

TEST(PPAvailableList, FillCases) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::string> registered;
    std::set<std::string> compiled_only;
    QStringList expected;
  };
  // Expected rows follow category order whatever the key order: {"canny", "basic"} gives Basic
  // before OpenCV. A category with no offered key gets no header.
  const std::vector<Case> cases = {
      {"categories, then other keys",
       {"whiteBalance", "basic", "myStep"},
       {},
       {},
       {header("Basic"), "basic", "whiteBalance", header("Other"), "myStep"}},
      {"nothing offered", {}, {}, {}, {}},
      {"category order, not key order", {"canny", "basic"}, {}, {}, {header("Basic"), "basic", header("OpenCV"), "canny"}},
      {"a compiled pipeline for the other mode",
       {"A"},
       {"A", "B"},
       {},
       {header("Custom Pipelines"), "A", "M:B"}},
      {"a registered key shows only under Custom Pipelines",
       {"basic", "pipe"},
       {"pipe"},
       {},
       {header("Basic"), "basic", header("Custom Pipelines"), "pipe"}},
      {"a key only is_compiled knows shows nowhere", {"basic", "ghost"}, {}, {"ghost"}, {header("Basic"), "basic"}},
  };
  // One widget serves all cases, so each fill has to clear the rows of the one before: "nothing
  // offered" expects an empty list right after a case that left five rows.
  QListWidget list;
  for (const Case& c : cases) {
    // The registry is a temporary that dies at the end of this statement, so the filled rows must
    // not depend on it afterwards.
    _populate_pp_available(&list, c.keys, FakeRegistry(c.registered, c.compiled_only));
    EXPECT_EQ(rows(list), c.expected) << c.name;
  }
}

TEST_F(PPFixture, RowsAndNamesReadBack) {
  QListWidget list;
  _populate_pp_available(&list, {"basic", "A", "other"}, FakeRegistry({"A", "B"}));
  // "basic" is offered, so the first category header is the top row.
  const QListWidgetItem* head = list.item(0);
  EXPECT_EQ(head->data(Qt::UserRole).toString(), "__pp_header__");
  EXPECT_EQ(head->font(), LABEL_HEADER_FONT());
  EXPECT_EQ(head->foreground().color(), QColor("#a0a0a0"));
  // value(0) yields a null pointer when nothing matches, so the assertion below stops the test
  // before the item is used.
  const QListWidgetItem* mismatch = list.findItems("B", Qt::MatchExactly).value(0);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->toolTip(),
            "Compiled pipeline is not compatible with the current camera mode\n"
            "(mono vs. color). Switch the camera mode to enable this entry.");
  EXPECT_TRUE(list.findItems("A", Qt::MatchExactly).value(0)->flags() & Qt::ItemIsSelectable);

  PostprocTab tab(manager, logger, recorder.map(),
                  std::make_shared<FakeRegistry>(std::vector<std::string>{"A", "B"}));
  _populate_pp_available(tab.pp_available, {"whiteBalance", "basic", "A", "third"}, *tab.registry);
  // Names come back in row order without the headers, but with the mismatch row B, although B was
  // not among the offered keys.
  EXPECT_EQ(tab.get_pp_names(), (std::vector<std::string>{"basic", "whiteBalance", "A", "B", "third"}));
}

TEST_F(PPFixture, RefreshFillsBothListsFromTheSession) {
  auto registry = std::make_shared<FakeRegistry>(std::vector<std::string>{"clrPipe"});
  PostprocTab tab(manager, logger, recorder.map(), registry);
  tab.connect_signals();
  // Built from the Manager's settings, before any session.
  EXPECT_EQ(tab.get_pp_names().size(), manager.pp_settings()->size() + 1);
  EXPECT_EQ(tab.pp_pipeline->count(), 0);

  manager.add_synth_camera("S1");
  LiveSessionPtr session = manager.create_session("S1");
  ASSERT_NE(session, nullptr);
  const StepClassMap map = get_pp_classes_map();
  // "basic" goes in twice, at 0 and 2: the chain must show both steps while the available list
  // still has a single row for it.
  ASSERT_TRUE(session->add_postprocessing("basic", 0, map));
  ASSERT_TRUE(session->add_postprocessing("whiteBalance", 1, map));
  ASSERT_TRUE(session->add_postprocessing("basic", 2, map));
  tab.set_session(session);
  const QStringList first = rows(*tab.pp_available);
  // A second refresh with the same session must leave the same rows; a fill that appended would
  // double them.
  tab.refresh_from_session();
  EXPECT_EQ(rows(*tab.pp_available), first);
  EXPECT_EQ(first.count("basic"), 1);
  EXPECT_TRUE(first.contains("M:clrPipe"));
  EXPECT_EQ(rows(*tab.pp_pipeline), (QStringList{"basic", "whiteBalance", "basic"}));

  // No session: both lists stay; a session without a pipeline: no chain.
  tab.set_session(nullptr);
  EXPECT_EQ(rows(*tab.pp_pipeline), (QStringList{"basic", "whiteBalance", "basic"}));
  // This session is made directly, not by the manager, and has no steps. The available list
  // shrinks to the registered pipeline, which shows that the keys come from the session and not
  // from the manager's settings.
  tab.set_session(std::make_shared<LiveSession>(std::string("S2"), CAMERA_TYPE_SIMULATED));
  EXPECT_EQ(tab.pp_pipeline->count(), 0);
  EXPECT_EQ(rows(*tab.pp_available), (QStringList{header("Custom Pipelines"), "M:clrPipe"}));
  // Filling the lists is not a user action, so no entry may be called.
  EXPECT_TRUE(recorder.calls.empty());
  manager.destroy_session("S1");
}

TEST_F(PPFixture, BuiltStates) {
  PostprocTab tab(manager, logger, recorder.map());
  for (QPushButton* b : {tab.compile_pipeline_button, tab.pp_upButton, tab.pp_downButton, tab.pp_settings_button})
    EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
  for (QPushButton* b : {tab.pp_addButton, tab.pp_removeButton, tab.pp_pipeline_info_button, tab.load_compiled_button,
                         tab.speedTestButton})
    EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();
  EXPECT_EQ(tab.compile_status_label->text(), QString::fromUtf8("●  Ready"));
  // The tab is never shown, so isVisible() would be false for every child; isHidden() tells
  // whether the widget itself was hidden.
  EXPECT_TRUE(tab.speedTestProgress->isHidden());
  EXPECT_TRUE(tab.speedTestStatus->isHidden());

  const int hw = omp_runtime::get_hw_concurrency();
  EXPECT_EQ(tab.ompThreadSpin->minimum(), 1);
  EXPECT_EQ(tab.ompThreadSpin->maximum(), hw);
  // The thread count is capped at the logical cores: a runtime maximum of 16 on 8 cores gives 8.
  EXPECT_EQ(tab.ompThreadSpin->value(), std::min(omp_runtime::get_max_threads(), hw));
  const QStringList tip = tab.ompThreadSpin->toolTip().split('\n');
  ASSERT_EQ(tip.size(), 3);
  EXPECT_EQ(tip[1], QString("Range: 1..%1 (logical cores). Default: 4 (Track B Phase 4.1 dev-hardware sweet spot).").arg(hw));
}

TEST_F(PPFixture, AFailingRegistryIsLoggedNotThrown) {
  struct Broken : PipelineRegistryView {
    // Starts false so that the fill in the tab's constructor succeeds; the test switches it on
    // just before the refresh it wants to fail.
    mutable bool fail = false;
    std::vector<std::string> names() const override {
      if (fail) throw RuntimeError("registry folder gone");
      return {};
    }
    // Goes through names(), so both queries fail together whichever one the tab uses.
    std::vector<std::string> names_for_mode(bool) const override { return names(); }
    bool is_compiled(const std::string&) const override { return false; }
  };
  auto registry = std::make_shared<Broken>();
  PostprocTab tab(manager, logger, recorder.map(), registry);
  registry->fail = true;
  // Setting a session refills the lists and asks the registry. The exception has to be caught
  // inside the tab and its message logged as an error.
  EXPECT_NO_THROW(tab.set_session(stub_session("S1", CAMERA_TYPE_MOCK, Dict{{"basic", Dict{}}})));
  EXPECT_TRUE(log.contains("ERROR", "registry folder gone"));
}
