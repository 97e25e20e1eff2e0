#include "platform/open_link.h"

#include "platform/process.h"
#include "tests/platform/win/temp_folder.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbra::platform {
namespace {

// No http address here: under Wine it would reach the machine's own browser.
// Nor a scheme nobody handles: Windows may offer to find an app for it.
TEST(WindowsOpenLink, NamesTheCallAndItsCodeWhenNothingOpens) {
  const Folder dir;
  const auto failure =
      open_with_default_handler(path_to_text((dir.path() / L"missing.html").native()));
  EXPECT_EQ(failure, "打开浏览器失败（ShellExecuteW 返回 2）");
}

// A program's default action is to run it: success, without waiting for it.
TEST(WindowsOpenLink, AnswersNothingOnceTheHandlerStarted) {
  const auto self = executable_path();
  ASSERT_TRUE(self);
  const auto child = fs::path(text_to_native(*self)).parent_path() / L"test_child.exe";
  EXPECT_EQ(open_with_default_handler(path_to_text(child.native())), std::nullopt);
}

}  // namespace
}  // namespace lumbra::platform
