/*
 * These tests check how entering a named stage changes a Models object and how leaving it puts
 * things back. using_stage returns a scope object: while it lives the stage is active and the
 * config of its route, if it has one, lies over the current configuration. Its end restores the
 * earlier stage, and with a route the earlier configuration too, so scopes must end in reverse
 * order of entry. The last test checks that close touches neither stage nor configuration.
 */
#include <gtest/gtest.h>

#include "code/engine_models/tests/models_fixture.h"

namespace rovuqx::engine::testing {
namespace {

// The routes cover three cases: "translation" changes the provider and adds a key,
// "translation_repair" changes only the text model, and "broken" has no config to lay over.
Json with_routes() {
  return {{"provider", "local"},
          {"text_model", "/models/a"},
          {"pipeline",
           {{"stages",
             {{"translation", {{"provider", "online"}, {"config", {{"provider", "online"}, {"online_model", "m1"}}}}},
              {"translation_repair", {{"provider", "local"}, {"config", {{"text_model", "/models/b"}}}}},
              {"broken", {{"provider", "local"}}}}}}}};
}

TEST(UsingStage, AStageWithoutARouteWorksOnTheSameConfiguration) {
  Models m(with_routes(), nullptr);
  {
    auto scope = m.using_stage("document_ocr");
    EXPECT_EQ(&scope.models(), &m);
    EXPECT_EQ(m.active_stage(), "document_ocr");
    m.edit_cfg()["document_context"] = {{"attempt", 1}};
  }
  EXPECT_FALSE(m.active_stage());
  EXPECT_EQ(json::get(json::get(m.cfg(), "document_context"), "attempt"), 1)
      << "a key written inside survives: the stage had no route";
}

TEST(UsingStage, ARouteLaysItsConfigOverACopyUntilTheScopeEnds) {
  Models m(with_routes(), nullptr);
  {
    auto scope = m.using_stage("translation");
    EXPECT_EQ(json::get(m.cfg(), "provider"), "online");
    EXPECT_EQ(json::get(m.cfg(), "online_model"), "m1");
    // Written into the laid-over copy, so it goes when the scope ends, unlike the same write in a
    // stage without a route.
    m.edit_cfg()["document_context"] = {{"attempt", 1}};
  }
  EXPECT_EQ(m.cfg(), with_routes()) << "the route's configuration and what was written into it are gone";
}

TEST(UsingStage, NestedStagesRestoreInOrderWhenAnErrorLeaves) {
  Models m(with_routes(), nullptr);
  const auto outer = m.using_stage("outer");  // a stage without a route of its own
  {
    auto repair = m.using_stage("translation_repair");
    EXPECT_EQ(json::get(m.cfg(), "text_model"), "/models/b");
    // Kept as a copy, since the inner stage changes what cfg() shows before the comparison below.
    const Json repair_cfg = m.cfg();
    try {
      auto first = m.using_stage("translation");
      EXPECT_EQ(json::get(m.cfg(), "text_model"), "/models/b") << "an inner stage merges over the outer one";
      EXPECT_EQ(json::get(m.cfg(), "provider"), "online");
      // Unwinding destroys the inner scope before the catch block is entered, so the restore must
      // not depend on a normal exit.
      throw ValueError("拒绝");
    } catch (const ValueError&) {
    }
    EXPECT_EQ(m.cfg(), repair_cfg);
    EXPECT_EQ(m.active_stage(), "translation_repair");
  }
  EXPECT_EQ(m.cfg(), with_routes());
  // The outer scope is still alive here, so its name remains although the configuration is back to
  // the start.
  EXPECT_EQ(m.active_stage(), "outer");
}

TEST(UsingStage, ARouteWithoutConfigFailsBeforeAnythingChanges) {
  Models m(with_routes(), nullptr);
  // The error comes from using_stage itself, so no scope object exists that could undo a half-made
  // change.
  EXPECT_THROW({ auto scope = m.using_stage("broken"); }, ValueError);
  EXPECT_EQ(m.cfg(), with_routes());
  EXPECT_FALSE(m.active_stage());
}

TEST(Close, AFreshObjectStaysAsItWasAndStaysUsable) {
  Models m({{"text_model", "x"}}, nullptr);
  // This configuration has no routes, so the stage only sets the name and the configuration can be
  // compared unchanged below.
  const auto stage = m.using_stage("translation");
  m.close();
  // A second close must be harmless, also when no model was ever loaded.
  m.close();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m.model()));
  EXPECT_TRUE(m.loaded_identity().is_null());
  EXPECT_EQ(m.active_stage(), "translation") << "close leaves the stage alone";
  EXPECT_EQ(m.cfg(), (Json{{"text_model", "x"}}));
  // Null means that no recognition has run, which differs from the empty array left by a run
  // without issues.
  EXPECT_TRUE(m.recognition_issues().is_null());
  EXPECT_TRUE(m.math_restore_events().is_null());
  EXPECT_EQ(m.safety_fallback_count(), 0);
}

}  // namespace
}  // namespace rovuqx::engine::testing
