// What many unit tests share: a console whose screen, log and keyboard are strings, the exit
// status a piece of work ends the run with, and the texts of the boxed error messages.
#pragma once

#include <functional>
#include <sstream>
#include <string>

#include "support/console.h"

namespace tulm::testsupport {

// A console writing into strings, with the log attached.
struct Sinks {
  std::ostringstream screen, log;
  std::istringstream keyboard;
  support::Console console{screen, keyboard};
  Sinks() { console.attachLog(&log); }
};

// Runs f and returns the exit status it ended the run with, or -1 when it returned.
inline int endStatus(const std::function<void()>& f) {
  try {
    f();
  } catch (const support::RunEnded& end) {
    return end.status;
  }
  return -1;
}

// The row of stars that frames a boxed message, with its leading blank.
inline const std::string kStars = " " + std::string(60, '*');

// The lines around the body of a user error and of an internal error.
inline std::string userError(const std::string& body) {
  return " \n ERROR in using TULM:\n" + body + " Run is ended now because of this error!\n";
}
inline std::string internalError(const std::string& body) {
  return " \n INTERNAL ERROR in TULM:\n" + body + " Run is ended now because of this error!\n";
}

// A single-line boxed message ("* ...") as the first alert of the run.
inline std::string boxed(const std::string& line) {
  return kStars + "  1\n " + line + "\n" + kStars + "  1\n";
}

}  // namespace tulm::testsupport
