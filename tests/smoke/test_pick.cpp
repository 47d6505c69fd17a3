// The generator, the action table, the weighted pick with scripted
// eligibility and the state signature on a small window.
#include <gtest/gtest.h>

#include <numeric>

#include "fake_window.hpp"
#include "smoke/_fuzz_actions.hpp"

namespace pelorix::smoke {
namespace {

using testing::FakeWindow;
using testing::make_table;
using testing::ScriptedAction;

TEST(FuzzRng, OneSeedOneSequenceAndEndsIncluded) {
  Rng a(7), b(7), c(8);
  std::vector<double> sa, sb, sc;
  for (int i = 0; i < 20; ++i) {
    sa.push_back(a.random());
    sb.push_back(b.random());
    sc.push_back(c.random());
  }
  EXPECT_EQ(sa, sb);
  EXPECT_NE(sa, sc);
  for (double u : sa) EXPECT_TRUE(u >= 0.0 && u < 1.0);
  // Seeds beyond 32 bits and negative ones give sequences of their own.
  EXPECT_NE(Rng(int64_t(1) << 32).random(), Rng(0).random());
  // Both seeds have the same lower 32 bits, all ones, so a generator that cut its seed to 32 bits
  // would give equal numbers.
  EXPECT_NE(Rng(-1).random(), Rng(4294967295LL).random());

  Rng r(1);
  bool low = false, high = false;
  // 2000 draws over 951 possible values do not guarantee that both ends turn up. The fixed seed
  // makes the outcome the same in each run; a different seed or generator could miss one.
  for (int i = 0; i < 2000; ++i) {
    const int64_t v = r.randint(50, 1000);
    ASSERT_TRUE(v >= 50 && v <= 1000);
    low |= v == 50;
    high |= v == 1000;
  }
  EXPECT_TRUE(low && high);
  EXPECT_EQ(r.randint(3, 3), 3);
  // randrange leaves out its upper end, so 2 to 2 is an empty range and throws, while randint(3,
  // 3) above still has one value to return.
  EXPECT_THROW(r.randrange(2, 2), ValueError);
  EXPECT_THROW(r.choice(std::vector<int>{}), IndexError);
}

// Adding, moving or reweighting a row affects the indexes, counts and sums checked here together.
// The four weight counts, 7, 13, 27 and 7, add up to the 54 rows.
TEST(FuzzActionTable, RowsWeightsAndCostsInTheirOrder) {
  const auto& table = ACTIONS();
  ASSERT_EQ(table.size(), 54u);
  const std::vector<std::string> first = {"start_streaming", "stop_streaming", "capture", "add_random_pp"};
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(table[i].name, first[i]);
  EXPECT_EQ(table[7].name, "toggle_color");
  EXPECT_EQ(table[36].name, "undock_tab");
  EXPECT_EQ(table[47].name, "show_logging");
  EXPECT_EQ(table[53].name, "export_app");
  double all = 0, fast = 0;
  std::map<double, int> by_weight;
  for (size_t i = 0; i < table.size(); ++i) {
    all += table[i].weight;
    if (table[i].cost == "fast") fast += table[i].weight;
    EXPECT_EQ(table[i].cost, i >= 51 ? "slow" : "fast") << table[i].name;
    // A double works as a key here because equal weights come from the same constants and are not
    // computed.
    ++by_weight[table[i].weight];
  }
  EXPECT_NEAR(all, 76.1, 1e-9);
  // The slow rows, 51 to 53, account for the difference of 0.9 between the two sums.
  EXPECT_NEAR(fast, 75.2, 1e-9);
  EXPECT_EQ(by_weight[_W_COMMON], 7);
  EXPECT_EQ(by_weight[_W_FREQUENT], 13);
  EXPECT_EQ(by_weight[_W_OCCASIONAL], 27);
  EXPECT_EQ(by_weight[_W_RARE], 7);
  EXPECT_THROW(action_named("no_such_action"), KeyError);
}

class FuzzPick : public ::testing::Test {
 protected:
  FakeWindow win;
  Rng rng{42};
  // Built from win and rng, so it must stay declared after both: members are initialised in the
  // order of their declaration.
  FuzzCtx ctx{win.links, *win.manager, rng, {}, {}};
};

TEST_F(FuzzPick, NothingEligibleDrawsNothing) {
  auto asked = std::make_shared<int>(0);
  const auto table = make_table({{"a", 1.0, "fast", [](FuzzCtx&) { return false; }}, {"b", 2.0, "slow", [](FuzzCtx&) { return false; }}},
                                asked);
  EXPECT_EQ(pick_action(rng, ctx, true, table), nullptr);
  // The shared counter goes up with each eligibility question, so 2 means that both rows were
  // asked although neither could be picked.
  EXPECT_EQ(*asked, 2);
  EXPECT_EQ(rng.draws(), 0u);
  // The generator's state is untouched: its next number is a fresh one's first.
  EXPECT_EQ(rng.random(), Rng(42).random());
}

TEST_F(FuzzPick, SlowRowsAreAskedButOnlyPickedWhenAllowed) {
  auto asked = std::make_shared<int>(0);
  const auto table = make_table({{"slow", 100.0, "slow"}, {"fast", 0.3}}, asked);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(pick_action(rng, ctx, false, table)->name, "fast");
  // Two rows in each of 50 picks: the slow row is asked about even when its cost rules it out.
  EXPECT_EQ(*asked, 100);
  EXPECT_EQ(rng.draws(), 50u);  // one draw per pick, also with one eligible row
  int slow = 0;
  for (int i = 0; i < 50; ++i) slow += pick_action(rng, ctx, true, table)->name == "slow";
  // The slow row holds 100 of 100.3 in weight, about 99.7 percent, so more than 40 of 50 leaves a
  // wide margin.
  EXPECT_GT(slow, 40);
}

TEST_F(FuzzPick, WeightThresholdsFollowTheRunningSums) {
  // start_streaming (3.0) and show_logging (0.3): the first for u < 3/3.3.
  const auto table = make_table({{"start_streaming", _W_COMMON},
                                 {"never", 5.0, "fast", [](FuzzCtx&) { return false; }},
                                 {"show_logging", _W_RARE}});
  int first = 0, second = 0;
  for (int64_t seed = 0; seed < 400; ++seed) {
    // The twin has the same seed, so its first number is the one the pick will draw, and the
    // expected row can be worked out from it.
    Rng picker(seed), twin(seed);
    const double u = twin.random();
    // The ineligible row's 5.0 must not enter the total, which is 3.0 + 0.3. The second row then
    // needs u of about 0.909 or more, roughly 36 of the 400 seeds.
    const std::string expected = u * 3.3 < 3.0 ? "start_streaming" : "show_logging";
    ASSERT_EQ(pick_action(picker, ctx, false, table)->name, expected) << "seed " << seed;
    (expected == "start_streaming" ? first : second)++;
  }
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
}

TEST_F(FuzzPick, SameSeedSameSequence) {
  std::vector<ScriptedAction> rows;
  for (int i = 0; i < 10; ++i) rows.push_back({"a" + std::to_string(i), 0.5 + i});
  const auto table = make_table(rows);
  Rng one(99), two(99);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(pick_action(one, ctx, false, table)->name, pick_action(two, ctx, false, table)->name);
}

TEST_F(FuzzPick, AnEligibilityErrorStopsThePickWithoutADraw) {
  // Row "a" has already been accepted when "b" throws. The draw comes after all rows have been
  // asked, so the generator has not moved.
  const auto table = make_table({{"a"}, {"b", 1.0, "fast", [](FuzzCtx&) -> bool { throw RuntimeError("broken probe"); }}});
  EXPECT_THROW(pick_action(rng, ctx, false, table), RuntimeError);
  EXPECT_EQ(rng.draws(), 0u);
}

TEST_F(FuzzPick, StateSignatureTable) {
  struct Case {
    int sessions;
    int pipeline_rows;
    int profiles;
    bool colour;
    StateSignature expected;
  };
  // Sessions are capped at 2, so three give 2. Pipeline rows fall into groups: 0, 1, then 2 and 4
  // together as 2, and 5 as 3. Profiles give 0, 1, and 2 for both 2 and 7. The second place stays
  // 0 because no session is started.
  const std::vector<Case> cases = {
      {0, 0, 0, false, {0, 0, 0, 0, 0}}, {1, 1, 1, false, {1, 0, 1, 0, 1}}, {1, 4, 7, true, {1, 0, 2, 1, 2}},
      {2, 5, 2, false, {2, 0, 3, 0, 2}}, {3, 2, 0, true, {2, 0, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    // A new window per case, since sessions, rows and the colour setting would otherwise carry
    // over from the case before.
    FakeWindow w;
    FuzzCtx cctx{w.links, *w.manager, rng, {}, {}};
    for (int s = 0; s < c.sessions; ++s) w.add_session("SIG-" + std::to_string(s));
    if (c.colour) w.manager->set_clr(true);
    std::vector<std::string> rows(size_t(c.pipeline_rows), "step");
    w.set_rows(w.pp_pipeline, rows);
    w.set_profile_count(c.profiles);
    EXPECT_EQ(state_signature(cctx), c.expected) << signature_text(c.expected);
  }
  EXPECT_EQ(signature_text({1, 1, 2, 0, 0}), "(1, 1, 2, 0, 0)");
}

TEST_F(FuzzPick, StateSignatureWithoutTabs) {
  // Without the App tab's list the profiles count is 0; without the PP tab the
  // signature fails with the pipeline reader's error.
  win.set_profile_count(3);
  // These links know the PP page and its pipeline and nothing else. The window still has its three
  // profiles, but they cannot be reached through the links, so the count falls back to 0.
  WindowLinks no_app;
  no_app.manager = win.manager.get();
  no_app.add_member("pp_tab", [&]() -> QObject* { return win.pp_page; });
  no_app.add_member("pp_tab.pp_pipeline", [&]() -> QObject* { return win.pp_pipeline; });
  FuzzCtx c1{no_app, *win.manager, rng, {}, {}};
  EXPECT_EQ(state_signature(c1)[4], 0);

  WindowLinks no_pp;
  no_pp.manager = win.manager.get();
  FuzzCtx c2{no_pp, *win.manager, rng, {}, {}};
  EXPECT_THROW(state_signature(c2), AttributeError);
}

}  // namespace
}  // namespace pelorix::smoke
