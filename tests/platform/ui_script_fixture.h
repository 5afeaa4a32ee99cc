// tests/platform/ui_script_fixture.h: the headless window system on the manual clock with the
// UI script emptied before and after each test, and a script of the test's own.
#pragma once
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/ui.h"
#include "platform/window.h"

class UiScriptFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
    platform_clock_use_manual(1000);
    platform_ui_script_reset();
  }
  void TearDown() override {
    platform_ui_script_reset();
    platform_settings_set(platform_setting::ui_script, nullptr);
    platform_clock_use_real();
  }
  static void use_script(const char* text) {
    platform_ui_script_reset();
    platform_settings_set(platform_setting::ui_script, text);
  }
};
