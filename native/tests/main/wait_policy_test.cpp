#include "main/wait_policy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

namespace kiv {
namespace {

// A null-terminated "NAME=VALUE" list over `entries`, as the process environment is.
struct EnvList {
  explicit EnvList(std::vector<std::string> entries) : strings(std::move(entries)) {
    for (const std::string& entry : strings) pointers.push_back(entry.c_str());
    pointers.push_back(nullptr);
  }
  const char* const* get() const { return pointers.data(); }
  std::vector<std::string> strings;
  std::vector<const char*> pointers;
};

TEST(WaitPolicy, OnlyAnEnvironmentWithoutEitherVariableNeedsThePassivePolicy) {
  struct Case {
    std::vector<std::string> env;
    bool needed;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"PATH=/usr/bin", "HOME=/home/u"}, true},
      // Empty values are ignored by libgomp, so the default would apply.
      {{"OMP_WAIT_POLICY=", "GOMP_SPINCOUNT="}, true},
      // Names that merely begin like the variables are other variables.
      {{"OMP_WAIT_POLICY_X=active", "GOMP_SPINCOUNTS=1", "XOMP_WAIT_POLICY=active"}, true},
      {{"OMP_WAIT_POLICY"}, true},  // an entry without '=' has no value
      // Whatever the user chose stays, even the active policy or a value libgomp rejects.
      {{"OMP_WAIT_POLICY=active"}, false},
      {{"OMP_WAIT_POLICY=passive"}, false},
      {{"OMP_WAIT_POLICY=fast"}, false},
      {{"GOMP_SPINCOUNT=infinite"}, false},
      {{"PATH=/bin", "GOMP_SPINCOUNT=0"}, false},
  };
  for (const Case& c : cases) {
    EnvList env(c.env);
    std::string shown;
    for (const auto& entry : c.env) shown += "[" + entry + "]";
    EXPECT_EQ(needs_passive_wait_policy(env.get()), c.needed) << shown;
  }
  EXPECT_TRUE(needs_passive_wait_policy(nullptr));
}

TEST(WaitPolicy, ThePassiveEnvironmentKeepsEveryOtherEntryInOrder) {
  EnvList env({"PATH=/usr/bin", "OMP_WAIT_POLICY=", "A=b=c", "OMP_WAIT_POLICY_X=1"});
  EXPECT_EQ(with_passive_wait_policy(env.get()),
            (std::vector<std::string>{"PATH=/usr/bin", "A=b=c", "OMP_WAIT_POLICY_X=1",
                                      "OMP_WAIT_POLICY=passive"}));
}

// What the stand-in for execve was handed.
struct ExecCall {
  int calls = 0;
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  int fail_with = ENOENT;  // the errno of the failed execution
};
ExecCall g_exec;

int fake_exec(const char* path, char* const argv[], char* const envp[]) {
  ++g_exec.calls;
  g_exec.path = path;
  for (; *argv != nullptr; ++argv) g_exec.argv.emplace_back(*argv);
  for (; *envp != nullptr; ++envp) g_exec.env.emplace_back(*envp);
  errno = g_exec.fail_with;
  return -1;
}

TEST(WaitPolicy, RestartExecutesTheOwnExecutableWithTheSameArgumentsAndThePassivePolicy) {
  g_exec = {};
  EnvList env({"HOME=/home/u", "DISPLAY=:5"});
  std::string a0 = "build/bin/tesmara", a1 = "--ignored";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  std::ostringstream err;
  restart_with_passive_wait_policy(argv, env.get(), err, fake_exec);
  ASSERT_EQ(g_exec.calls, 1);
  EXPECT_EQ(g_exec.path, "/proc/self/exe");
  EXPECT_EQ(g_exec.argv, (std::vector<std::string>{"build/bin/tesmara", "--ignored"}));
  EXPECT_EQ(g_exec.env,
            (std::vector<std::string>{"HOME=/home/u", "DISPLAY=:5", "OMP_WAIT_POLICY=passive"}));
  // The stand-in failed as execve can; the process carries on after one line.
  EXPECT_EQ(err.str(),
            "Could not start again with OMP_WAIT_POLICY=passive: No such file or "
            "directory (os error 2)\n");
}

TEST(WaitPolicy, RestartLeavesAUserChoiceAlone) {
  g_exec = {};
  EnvList env({"GOMP_SPINCOUNT=10000"});
  std::string a0 = "tesmara";
  char* argv[] = {a0.data(), nullptr};
  std::ostringstream err;
  restart_with_passive_wait_policy(argv, env.get(), err, fake_exec);
  EXPECT_EQ(g_exec.calls, 0);
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace kiv
