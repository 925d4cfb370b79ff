// Replays, through the fuzz targets' own entry points, every input the fuzzers once failed on
// (fuzz/regressions/<target>/) and the seed corpora they start from (fuzz/corpus/<target>/).
// Every file must be handled without an error outside the engine's ordinary ones, and a file
// whose name starts with "accepted-" or "refused-" must end that way. Under the sanitizer
// build the replay also proves that none of them touches memory it does not own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/entries.h"

namespace velmora {
namespace {

using Entry = std::function<fuzz::Result(const uint8_t*, size_t)>;

struct Target {
  const char* name;
  Entry entry;
};

const std::vector<Target>& targets() {
  static const std::vector<Target> all = {
      {"model_file", fuzz::modelFile}, {"dictionary", fuzz::dictionary},
      {"tokenizer", fuzz::tokenizer},  {"corpus", fuzz::corpus},
      {"options", fuzz::options},      {"vectors", fuzz::vectors},
      {"query", fuzz::queryCommand},
  };
  return all;
}

std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios_base::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::filesystem::path> filesIn(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return files;
  }
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) {
      files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Feeds every file of `dir` to `target`; returns how many files there were. With
// `mustAccept`, files without either prefix must be accepted too.
size_t replay(const Target& target, const std::string& dir, bool mustAccept) {
  const std::vector<std::filesystem::path> files = filesIn(dir);
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(std::string(target.name) + "/" + name);
    const std::string bytes = readBytes(path);
    fuzz::Result result;
    EXPECT_NO_THROW(result =
                        target.entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (startsWith(name, "accepted-") || (mustAccept && !startsWith(name, "refused-"))) {
      EXPECT_TRUE(result.accepted) << "refused with: " << result.error;
    } else if (startsWith(name, "refused-")) {
      EXPECT_FALSE(result.accepted);
      EXPECT_FALSE(result.error.empty());
    }
  }
  return files.size();
}

const std::string kFuzzDir = std::string(VELMORA_SOURCE_DIR) + "/fuzz";

TEST(FuzzRegressions, EveryKeptInputIsHandled) {
  size_t total = 0;
  for (const Target& target : targets()) {
    total += replay(target, kFuzzDir + "/regressions/" + target.name, false);
  }
  EXPECT_GT(total, 0u) << "no regression inputs found under " << kFuzzDir << "/regressions";
}

// The seeds are real inputs (the engine's own model, dictionary and vector files, texts, option
// vectors and query sessions): all of them load, except those named as refused.
TEST(FuzzRegressions, EverySeedIsAccepted) {
  for (const Target& target : targets()) {
    EXPECT_GT(replay(target, kFuzzDir + "/corpus/" + target.name, true), 0u)
        << "target " << target.name << " has no seeds";
  }
}

}  // namespace
}  // namespace velmora
