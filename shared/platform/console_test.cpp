#include "shared/platform/console.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shared/platform/files.h"
#include "testing/env_guard.h"
#include "testing/scratch_dir.h"

namespace vexa::platform {
namespace {

namespace fs = std::filesystem;

void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// Echo goes through the stty program on the search path; a stand-in records
// how it was called.
TEST(SttyTest, MissingOrFailingSttyIsAnError) {
  vexa::testing::ScratchDir bin;
  const fs::path calls = bin.Path() / "calls";
  vexa::testing::EnvGuard env;
  env.Set("PATH", bin.Path().string());
  EXPECT_FALSE(DisableEcho());

  // The saved state is handed back trimmed of the blanks stty printed around it.
  writeScript(bin.Path() / "stty",
              "echo \"$*\" >> '" + calls.string() + "'\necho ' state '\nexit 0\n");
  auto restore = DisableEcho();
  ASSERT_TRUE(restore) << restore.error().Message();
  (*restore)();
  auto recorded = ReadFile(calls);
  ASSERT_TRUE(recorded) << recorded.error().Message();
  EXPECT_EQ(*recorded, "-g\n-echo\nstate\n");

  writeScript(bin.Path() / "stty", "exit 2\n");
  EXPECT_FALSE(DisableEcho());
}

}  // namespace
}  // namespace vexa::platform
