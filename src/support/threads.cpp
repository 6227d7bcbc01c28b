/*
 * Settles the thread count by parsing the environment text first and consulting the affinity mask
 * only when that gives no count, be it unset, blank or invalid.
 */
#include "support/threads.h"

#include <sched.h>

#include <cctype>
#include <cstdlib>

namespace tulm::support {

ThreadSetting parsethreads(const char* text) {
  ThreadSetting setting;
  if (text == nullptr) return setting;
  std::string t(text);
  const auto begin = t.find_first_not_of(" \t");
  const auto end = t.find_last_not_of(" \t");
  if (begin == std::string::npos) return setting;
  const std::string digits = t.substr(begin, end - begin + 1);
  // The five-character cap keeps strtol from overflowing; it also counts leading zeros, so 00008
  // gives 8 but 000008 is bad.
  bool ok = digits.size() <= 5;
  for (const char c : digits) ok = ok && std::isdigit(static_cast<unsigned char>(c)) != 0;
  const long n = ok ? std::strtol(digits.c_str(), nullptr, 10) : 0;
  if (!ok || n < 1 || n > kMaxThreads) {
    setting.bad = t;
  } else {
    setting.count = static_cast<int32_t>(n);
  }
  return setting;
}

int32_t affinitycores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Failure, for instance when the kernel's mask is larger than cpu_set_t, falls back to one
  // thread.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : (n > kMaxThreads ? kMaxThreads : n);
}

int32_t passthreads(std::optional<std::string>* bad) {
  const ThreadSetting setting = parsethreads(std::getenv("TULM_THREADS"));
  if (bad != nullptr) *bad = setting.bad;
  return setting.count ? *setting.count : affinitycores();
}

}  // namespace tulm::support
