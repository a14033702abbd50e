// The one rule the build scripts use for their number of compilers: the
// cores, capped by what the available memory holds, never below one; and
// every script that builds takes its count from it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(QM_TEST_FIXTURES).parent_path().parent_path() / "scripts";

std::string shell_output(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string job_count(const std::string& cores, const std::string& avail_kib, int mib_per_job) {
  return shell_output("bash -c '. \"" + (kScripts / "build-jobs.sh").string() + "\" && qm_job_count \"" + cores +
                      "\" \"" + avail_kib + "\" " + std::to_string(mib_per_job) + "'");
}

TEST(BuildJobs, CoresCappedByAvailableMemory) {
  struct Case {
    const char* cores;
    const char* avail_kib;
    int mib_per_job;
    const char* jobs;
  };
  const Case cases[] = {
      {"32", "25165824", 1024, "24"},                        // 24 GiB free: memory, not the cores, decides
      {"32", "25165824", 1536, "16"},                        // sanitizer compilers are bigger
      {"8", "67108864", 1024, "8"},                          // plenty of memory: one per core
      {"16", "524288", 1024, "1"},                           // less than one compiler's worth: still one
      {"16", "0", 1024, "1"},         {"4", "", 1024, "4"},  // memory unknown: the cores
      {"", "8388608", 1024, "1"},                            // cores unknown: one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(job_count(c.cores, c.avail_kib, c.mib_per_job), c.jobs)
        << c.cores << " cores, " << c.avail_kib << " KiB, " << c.mib_per_job << " MiB a job";
  }
}

TEST(BuildJobs, ThisMachineGetsAtLeastOne) {
  const std::string jobs =
      shell_output("bash -c '. \"" + (kScripts / "build-jobs.sh").string() + "\" && qm_build_jobs 1024'");
  ASSERT_FALSE(jobs.empty());
  EXPECT_GE(std::stoi(jobs), 1);
}

// Each script that builds takes its count from the rule, never from the
// cores alone.
TEST(BuildJobs, EveryBuildingScriptUsesTheRule) {
  for (const char* name : {"run.sh", "demo.sh", "test.sh"}) {
    std::ifstream in(kScripts / name);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_NE(text.find("qm_build_jobs "), std::string::npos) << name;
    EXPECT_EQ(text.find("nproc"), std::string::npos) << name << " picks a job count of its own";
  }
}

}  // namespace
