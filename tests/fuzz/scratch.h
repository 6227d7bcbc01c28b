// What the fuzz targets share: a scratch folder in which each input runs with the files it
// brings, and the split of one input into those files.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/console.h"

namespace tulm::fuzz {

// A plain file name in the current folder: letters, digits, '_', '-' and '.', not beginning
// with '.', at most 40 characters. Only such names are written or opened for writing, so an
// input can reach no file outside its scratch folder.
inline bool plainname(std::string_view name) {
  if (name.empty() || name.size() > 40 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

using Files = std::vector<std::pair<std::string, std::string>>;

// An input is the text of its first file, optionally followed by more files, each introduced by
// a line "@@file NAME". A section with a name that is not plain is dropped.
inline Files splitfiles(std::string_view first, std::string_view data) {
  static constexpr std::string_view kMarker = "\n@@file ";
  Files files;
  std::string name(first);
  while (true) {
    const std::size_t at = data.find(kMarker);
    const std::string_view text = data.substr(0, at);
    if (plainname(name)) files.emplace_back(name, std::string(text));
    if (at == std::string_view::npos) break;
    data.remove_prefix(at + kMarker.size());
    const std::size_t eol = data.find('\n');
    name = std::string(data.substr(0, eol));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.pop_back();
    data.remove_prefix(eol == std::string_view::npos ? data.size() : eol + 1);
  }
  return files;
}

// The scratch folder of this process. Each input enters it emptied, with its files written,
// and leaves it for the folder the fuzzer started in (where the fuzzer keeps its corpus).
class Scratch {
 public:
  Scratch()
      : home_(std::filesystem::current_path()),
        folder_(std::filesystem::temp_directory_path() /
                ("tulm-fuzz-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::current_path(home_, ec);
    std::filesystem::remove_all(folder_, ec);
  }

  void enter(const Files& files) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ec))
      std::filesystem::remove_all(entry.path(), ec);
    for (const auto& [name, text] : files) std::ofstream(folder_ / name, std::ios::binary) << text;
    std::filesystem::current_path(folder_);
  }
  void leave() { std::filesystem::current_path(home_); }

  // Runs one input: enters the folder with the input's files, builds a fresh Machine (everything
  // the run owns) and lets `body` run it. An end through the program's own error path (RunEnded:
  // a message and an exit status, as any user gets) is a normal end of an input.
  template <typename Machine, typename Body>
  void run(const Files& files, Body&& body) {
    enter(files);
    {
      Machine m;
      try {
        body(m);
      } catch (const support::RunEnded&) {
      }
    }
    leave();
  }

 private:
  std::filesystem::path home_;
  std::filesystem::path folder_;
};

}  // namespace tulm::fuzz
