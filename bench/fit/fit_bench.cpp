// Whole fits of generated non-negative bilinear problems, X(i, j) = sum over p of A(i, p) B(j, p)
// with a standard deviation per data value (error model -12: C1 per value plus 0.1 times the data
// magnitude), run exactly as a user runs them: the data, C1 and start-value files and a script
// are written into a scratch folder and the run object executes the script there. Beside each
// fit, in the same process, on the same data, weights and start values, a plain weighted
// alternating non-negative least-squares solver fits the same Q. Printed per problem: TULM's
// iterations, passes over the data, final Q and time; the alternating solver's Q and time; and the
// time TULM needs to reach the alternating solver's Q, measured by running the script again with
// the iteration budgets set to stop at the first iteration whose Q is at or below it.
//
//   tulm_fit_bench [--dir=FOLDER | --keep] [--only=NAME] [--blockprec]
//
// Without --dir the scratch folder is a fresh temporary one, removed at the end unless --keep is
// given; a folder named with --dir is kept (scripts, data, logs, fitted factors). --blockprec fits
// with the packed-matrix preconditioner coupling the elements of each factor row (precmode = 2
// and fprecc = P on the first element of every row) instead of the default diagonal one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run.h"
#include "pass_ratios.h"
#include "weighted_als.h"

namespace fs = std::filesystem;

namespace tulm::bench {
namespace {

// Processor time of the process: the machine may be shared, so wall times alone can mislead.
double cputime() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double walltime() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- The generated problem ----

struct ProblemDef {
  const char* name;
  int32_t rows, cols, factors;
  uint64_t seed;
};

constexpr ProblemDef kProblems[] = {
    {"p500x40r6", 500, 40, 6, 20240613},
    {"p2000x60r8", 2000, 60, 8, 20240614},
    {"p10000x100r10", 10000, 100, 10, 20240615},
};

constexpr float kC3 = 0.1f;          // C3 of every data value
constexpr double kAlsRelTol = 1e-9;  // the alternating solver stops below this relative decrease
constexpr int32_t kAlsMaxSweeps = 5000;
constexpr double kNearRel = 1e-5;  // "reaches the Q" within this relative margin
// The timed rows (the reference solver and the two stopped runs) are run this many times, taking
// turns, and the median counts: the machine may be shared.
constexpr int kTimings = 3;

// A small portable generator (splitmix64), so that the problems are the same with any library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  double normal() {  // Box-Muller
    const double u1 = 1.0 - uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  uint64_t state_;
};

struct Problem {
  ProblemDef def;
  std::vector<float> x, c1;          // data values and their C1, I x J as TULM stores them
  std::vector<double> a0, b0;        // start values, I x P and J x P
  std::vector<double> atrue, btrue;  // the factors the data were drawn from
  WeightedData d;                    // x and the weights 1/sd^2 in double for the reference solver
  bool blockprec = false;            // the script couples the elements of each factor row
  bool rotprec = false;              // the script asks for rotational preconditioning
};

// The standard deviation of error model -12, as the fit computes it from the single-precision
// data value and coefficients (C2 = 0).
double sd12(float x, float c1, float c3) {
  const double ax = std::fabs(static_cast<double>(x));
  const double c2 = 0.0;
  return static_cast<double>(c1) + c2 * std::sqrt(ax) + static_cast<double>(c3) * ax;
}

Problem generate(const ProblemDef& def) {
  Problem pr;
  pr.def = def;
  const int32_t nI = def.rows, nJ = def.cols, nP = def.factors;
  Rng rng(def.seed);
  // True factors: about one element in five is exactly zero, the rest between 0.1 and 1.
  auto factor = [&](std::vector<double>& f, int32_t n) {
    f.resize(static_cast<std::size_t>(n) * nP);
    for (double& v : f) v = rng.uniform() < 0.2 ? 0.0 : rng.uniform(0.1, 1.0);
  };
  factor(pr.atrue, nI);
  factor(pr.btrue, nJ);
  // Start values between 0.2 and 1.2, multiples of 1/1024 so that the files hold them exactly.
  auto start = [&](std::vector<double>& f, int32_t n) {
    f.resize(static_cast<std::size_t>(n) * nP);
    for (double& v : f) v = std::round(rng.uniform(0.2, 1.2) * 1024.0) / 1024.0;
  };
  start(pr.a0, nI);
  start(pr.b0, nJ);

  const std::size_t n = static_cast<std::size_t>(nI) * nJ;
  pr.x.resize(n);
  pr.c1.resize(n);
  pr.d.rows = nI;
  pr.d.cols = nJ;
  pr.d.factors = nP;
  pr.d.x.resize(n);
  pr.d.w.resize(n);
  for (int32_t i = 0; i < nI; ++i)
    for (int32_t j = 0; j < nJ; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * nJ + j;
      double y = 0.0;
      for (int32_t p = 0; p < nP; ++p)
        y += pr.atrue[static_cast<std::size_t>(i) * nP + p] *
             pr.btrue[static_cast<std::size_t>(j) * nP + p];
      const float c1 = static_cast<float>(rng.uniform(0.02, 0.1));
      const double sd = static_cast<double>(c1) + static_cast<double>(kC3) * std::fabs(y);
      pr.c1[k] = c1;
      pr.x[k] = static_cast<float>(y + sd * rng.normal());
      const double s = sd12(pr.x[k], c1, kC3);
      const double inverse = 1.0 / s;
      pr.d.x[k] = pr.x[k];
      pr.d.w[k] = inverse * inverse;
    }
  return pr;
}

// ---- Files and script ----

void writematrix(const fs::path& path, int32_t rows, int32_t cols, const char* fmt, auto&& value) {
  std::ofstream out(path);
  char buf[64];
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < cols; ++j) {
      std::snprintf(buf, sizeof buf, fmt, static_cast<double>(value(i, j)));
      out << (j ? " " : "") << buf;
    }
    out << '\n';
  }
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(2);
  }
}

void writefiles(const Problem& pr, const fs::path& dir) {
  const int32_t nI = pr.def.rows, nJ = pr.def.cols, nP = pr.def.factors;
  // Nine significant digits give every single-precision value back exactly.
  writematrix(dir / "data.txt", nI, nJ, "%.9g",
              [&](int32_t i, int32_t j) { return pr.x[static_cast<std::size_t>(i) * nJ + j]; });
  writematrix(dir / "c1.txt", nI, nJ, "%.9g",
              [&](int32_t i, int32_t j) { return pr.c1[static_cast<std::size_t>(i) * nJ + j]; });
  writematrix(dir / "start_a.txt", nI, nP, "%.10g",
              [&](int32_t i, int32_t p) { return pr.a0[static_cast<std::size_t>(i) * nP + p]; });
  writematrix(dir / "start_b.txt", nJ, nP, "%.10g",
              [&](int32_t j, int32_t p) { return pr.b0[static_cast<std::size_t>(j) * nP + p]; });
}

// Default iteration budgets of the three convergence levels.
constexpr int32_t kBudgets[3] = {300, 600, 1000};

// The script; with a stop iteration, "convtests" keeps the default tests and budgets but none
// beyond that iteration, so the run follows the unlimited run up to it and ends there. monitor 1
// prints every iteration line; -4 adds the step diagnostics, whose first value is Q before the
// step to four decimals.
std::string script(const Problem& pr, std::optional<int32_t> stopat, int monitor) {
  const int32_t nI = pr.def.rows, nJ = pr.def.cols, nP = pr.def.factors;
  auto n = [](int32_t v) { return std::to_string(v); };
  std::string s;
  s += "##TULM benchmark: non-negative bilinear fit X(" + n(nI) + "," + n(nJ) + ") = A(" + n(nI) +
       "," + n(nP) + ") B(" + n(nJ) + "," + n(nP) + ")'\n";
  s += "section> defines;\n";
  s += "defarr maindata, DX[" + n(nI) + "," + n(nJ) + "];\n";
  s += "defarr freefact, AA[" + n(nI) + "," + n(nP) + "];\n";
  s += "defarr freefact, BB[" + n(nJ) + "," + n(nP) + "];\n";
  s += "defarr scriptdata, SD[" + n(nI) + "," + n(nJ) + "];\n";
  s += "advance = 1;\n";
  s += "robust = 0;\n";
  s += "monitor = " + std::to_string(monitor) + ";\n";
  if (pr.blockprec) s += "precmode = 2;\n";
  s += "section!;\n\n";
  s += "section> equations;\n";
  // Records of up to 16 characters per value ("%.9g" and a blank).
  const std::string recl = n(std::max(2000, 16 * nJ + 100));
  s += "openfile 10, 'data.txt', R, 'old', " + recl + ";\nread 10, ' ', DX[0,0];\nclosefile 10;\n";
  s += "openfile 10, 'c1.txt', R, 'old', " + recl + ";\nread 10, ' ', SD[0,0];\nclosefile 10;\n";
  s += "for> ii = 1:1:" + n(nI) + ";\n";
  s += "  for> jj = 1:1:" + n(nJ) + ";\n";
  s += "    equ> DX[ii,jj], C1 = SD[ii,jj], C3 = 0.1, errmod = -12;\n";
  s += "      for> kk = 1:1:" + n(nP) + ";\n";
  s += "        term> pos; @ AA[ii,kk]; @ BB[jj,kk]; term!;\n";
  s += "      for!;\n    equ!;\n  for!;\nfor!;\n";
  if (pr.rotprec) s += "Rotprecond{AA, BB};\n";
  s += "section!;\n\n";
  s += "section> preproc;\n";
  s += "AA.fkey[0,0] = lolimit;\nAA.flow[0,0] = 0;\nBB.fkey[0,0] = lolimit;\nBB.flow[0,0] = 0;\n";
  if (pr.blockprec) {
    s += "for> ii = 1:1:" + n(nI) + "; AA.fprecc[ii,1] = " + n(nP) + "; for!;\n";
    s += "for> jj = 1:1:" + n(nJ) + "; BB.fprecc[jj,1] = " + n(nP) + "; for!;\n";
  }
  s += "openfile 11, 'start_a.txt', R, 'old', 2000;\nread 11, ' ', AA[0,0];\nclosefile 11;\n";
  s += "openfile 11, 'start_b.txt', R, 'old', 2000;\nread 11, ' ', BB[0,0];\nclosefile 11;\n";
  if (stopat) {
    auto b = [&](int k) { return n(std::min(kBudgets[k], *stopat)); };
    s += "convtests 0.1, 10, " + b(0) + ", 0, 0, 0, 0.01, 30, " + b(1) + ", 0, 0, 0, 0.001, 50, " +
         b(2) + ", 0, 0, 0;\n";
  }
  s += "section!;\n\n";
  s += "section> postproc;\n";
  const std::string fmt = "'(" + n(nP) + "E25.16)'";
  s += "openfile 12, 'fitted_a.txt', W, 'unknown', 500;\nwrite 12, " + fmt +
       ", AA[0,0];\nclosefile 12;\n";
  s += "openfile 12, 'fitted_b.txt', W, 'unknown', 500;\nwrite 12, " + fmt +
       ", BB[0,0];\nclosefile 12;\n";
  s += "section!;\n\n";
  s += "section> callback;\nsection!;\n";
  return s;
}

std::vector<double> readvalues(const fs::path& path) {
  std::ifstream in(path);
  std::vector<double> v;
  std::string word;
  while (in >> word) {
    // Exponents may be written with D or without a letter in some formats; these are E.
    v.push_back(std::strtod(word.c_str(), nullptr));
  }
  return v;
}

// ---- A run of the script ----

struct LevelEnd {
  int32_t iteration;
  const char* how;
};

struct TulmRun {
  int status = -1;
  int32_t iterations = 0;
  double q = 0.0;        // final Q (the task's final pass)
  double cpu = 0.0;      // construction and execution of the run: processor seconds
  double wall = 0.0;     // and wall-clock seconds
  double iterall = 0.0;  // wall-clock seconds of the iteration itself, from the run history
  solve::DataPasses passes;
  std::vector<float> qhistory;  // 0..iterations, as the run state records it
  // Q after each iteration 0..iterations (Q before the next step, from the iterations'
  // summaries); NaN where none was found.
  std::vector<double> qafter;
  std::vector<double> ff;          // fitted factors, A then B
  std::vector<std::string> lines;  // the iteration lines
  std::vector<LevelEnd> levelends;
  // Differences between what the run read and what the benchmark generated.
  int64_t datamismatch = 0;
  double weightdiff = 0.0;  // largest relative difference of the weights
  std::string screen;
  std::string log;     // TULM.LOG up to the run history, dates and times normalised
  std::string fitted;  // the written factors
};

std::string readtext(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The log without what changes from run to run: dates and times, and the run history.
std::string normalisedlog(const std::string& text) {
  static const std::regex datetime(R"(\d{4}-\d\d-\d\d     \d\d:\d\d:\d\d)");
  std::string out = std::regex_replace(text, datetime, "<date>");
  const auto history = out.find("Run history");
  return history == std::string::npos ? out : out.substr(0, history);
}

double historytime(const support::History& h, const std::string& name) {
  for (int i = 1; i <= support::History::kSlots; ++i) {
    const support::History::Slot& s = h.slot(i);
    if (s.name.rfind(name, 0) == 0)
      return static_cast<double>((s.h * 60 + s.m) * 60 + s.s) + 0.001 * s.ms;
  }
  return 0.0;
}

// The iteration lines and the levels' ends from the messages of the run.
void readscreen(TulmRun& r) {
  std::istringstream in(r.screen);
  std::string line;
  const std::regex itline(R"(^\s*(\d+) Qm)");
  int32_t last = 0;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, itline)) {
      last = std::stoi(m[1]);
      r.lines.push_back(line);
    } else if (line.find("Convergence") != std::string::npos &&
               line.find("with level") != std::string::npos) {
      r.levelends.push_back({last, "converged"});
    } else if (line.find("Step count limit exceeded with") != std::string::npos) {
      r.levelends.push_back({last, "budget"});
    }
  }
}

TulmRun runtulm(const Problem& pr, const fs::path& dir, const std::string& name,
                std::optional<int32_t> stopat, int monitor = 1, int threads = 1) {
  setenv("TULM_THREADS", std::to_string(threads).c_str(), 1);
  {
    std::ofstream out(dir / (name + ".ini"));
    out << script(pr, stopat, monitor);
  }
  const fs::path home = fs::current_path();
  fs::current_path(dir);
  fs::remove("TULM.LOG");
  // The script appends to its result files: each run starts without them.
  fs::remove("fitted_a.txt");
  fs::remove("fitted_b.txt");
  TulmRun r;
  std::ostringstream screen;
  std::istringstream keyboard;
  const double c0 = cputime();
  const double w0 = walltime();
  auto run =
      std::make_unique<driver::Run>(std::vector<std::string>{"tulm", name}, screen, keyboard);
  // Q before each step (with the weights of its gradient pass) is Q after the step before.
  std::vector<double> qbefore;
  run->oniteration = [&qbefore](const solve::IterationSummary& it) {
    qbefore.resize(static_cast<std::size_t>(it.iteration), std::nan(""));
    qbefore[static_cast<std::size_t>(it.iteration - 1)] = it.qold;
  };
  r.status = run->exec();
  r.cpu = cputime() - c0;
  r.wall = walltime() - w0;
  // Keep the log of each run under its own name.
  r.log = normalisedlog(readtext("TULM.LOG"));
  r.fitted = readtext("fitted_a.txt") + readtext("fitted_b.txt");
  fs::rename("TULM.LOG", name + ".log");
  fs::current_path(home);

  const model::RunState& s = run->state;
  if (!run->tasks().empty()) {
    const solve::TaskSummary& task = run->tasks().back();
    r.iterations = task.iterations;
    r.q = task.q;
    r.passes = task.passes;
  }
  r.iterall = historytime(run->history, "iterall");
  r.screen = screen.str();
  readscreen(r);
  r.qafter.assign(static_cast<std::size_t>(r.iterations) + 1, std::nan(""));
  for (std::size_t k = 0; k < qbefore.size() && k < static_cast<std::size_t>(r.iterations); ++k)
    r.qafter[k] = qbefore[k];
  r.qafter[static_cast<std::size_t>(r.iterations)] = r.q;
  if (r.status != 0) return r;
  for (int32_t i = 0; i <= s.itecnt && s.qhistory.contains(i); ++i)
    r.qhistory.push_back(s.qhistory[i]);
  for (int32_t k = 1; k <= s.numffr; ++k) r.ff.push_back(s.ff[k]);
  const int64_t n = static_cast<int64_t>(pr.x.size());
  if (s.datadim != n) {
    r.datamismatch = n;
  } else {
    for (int64_t i = 1; i <= n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i - 1);
      if (s.aa[i] != pr.x[k] || s.stddevt[i] != pr.c1[k] || s.stddevv[i] != kC3 ||
          s.errormodels[i] != -12)
        ++r.datamismatch;
      r.weightdiff = std::max(r.weightdiff, std::fabs(s.ee[i] - pr.d.w[k]) / pr.d.w[k]);
    }
  }
  return r;
}

void splitfactors(const Problem& pr, const std::vector<double>& ff, std::vector<double>& a,
                  std::vector<double>& b) {
  const std::size_t na = static_cast<std::size_t>(pr.def.rows) * pr.def.factors;
  a.assign(ff.begin(), ff.begin() + static_cast<std::ptrdiff_t>(na));
  b.assign(ff.begin() + static_cast<std::ptrdiff_t>(na), ff.end());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// ---- Time to reach a Q ----

// Runs of the script that stop at a given iteration, kept by that iteration, with the times of
// each repetition.
class StoppedRuns {
 public:
  struct Entry {
    TulmRun run;
    std::vector<double> cpu, wall;
  };

  StoppedRuns(const Problem& pr, const fs::path& dir, const TulmRun& full)
      : pr_(pr), dir_(dir), full_(full) {}

  const TulmRun& at(int32_t n) { return entry(n).run; }

  // Runs the script stopped at n once more with the given threads and notes the times.
  void time(int32_t n, int threads = 1) {
    Entry& e = entry(n);
    const TulmRun again = runtulm(pr_, dir_, name(n), n, 1, threads);
    e.cpu.push_back(again.cpu);
    e.wall.push_back(again.wall);
  }
  const std::vector<double>& cpus(int32_t n) { return entry(n).cpu; }
  const std::vector<double>& walls(int32_t n) { return entry(n).wall; }
  std::size_t count() const { return runs_.size(); }
  int32_t differing() const { return differing_; }

 private:
  static std::string name(int32_t n) { return "stop_" + std::to_string(n); }

  Entry& entry(int32_t n) {
    auto it = runs_.find(n);
    if (it != runs_.end()) return it->second;
    Entry e;
    e.run = runtulm(pr_, dir_, name(n), n);
    e.cpu.push_back(e.run.cpu);
    e.wall.push_back(e.run.wall);
    // Up to its stop the run must have printed exactly the iteration lines of the full run.
    const TulmRun& r = e.run;
    bool same = r.status == 0 && r.iterations == n && static_cast<int32_t>(r.lines.size()) == n;
    for (std::size_t k = 0; same && k < r.lines.size(); ++k)
      same = k < full_.lines.size() && r.lines[k] == full_.lines[k];
    if (!same) ++differing_;
    e.run.screen.clear();
    e.run.ff.clear();
    e.run.log.clear();
    e.run.fitted.clear();
    return runs_.emplace(n, std::move(e)).first->second;
  }

  const Problem& pr_;
  fs::path dir_;
  const TulmRun& full_;
  std::map<int32_t, Entry> runs_;
  int32_t differing_ = 0;
};

struct Reach {
  bool reached = false;
  int32_t iteration = 0;  // the first iteration whose stopped run ends at or below the target
};

// The first iteration n at which a run stopped there ends with Q at or below the target. Q after
// each iteration, printed to four decimals by a run with the step diagnostics, brackets it: the
// iterations whose printed Q is clearly above the target have not reached it, the first one
// clearly below has. Inside the bracket runs of the script decide by bisection, and the run at
// the end is made in any case: it is the one that is timed, and its final Q must be at or below
// the target. (Q falls from iteration to iteration, except after a step whose trials all raised
// it.)
Reach timetoreach(StoppedRuns& runs, const TulmRun& full, const std::vector<double>& qafter,
                  double target) {
  Reach r;
  if (!(full.q <= target)) return r;
  const double tol = 1e-4;  // the printed values are rounded to four decimals
  int32_t hi = full.iterations;
  for (int32_t n = 1; n < full.iterations; ++n)
    if (qafter[static_cast<std::size_t>(n)] <= target - tol) {
      hi = n;
      break;
    }
  int32_t lo = 0;
  for (int32_t n = hi - 1; n >= 1; --n)
    if (qafter[static_cast<std::size_t>(n)] > target + tol) {
      lo = n;
      break;
    }
  auto reached = [&](int32_t n) { return n >= full.iterations || runs.at(n).q <= target; };
  for (int attempt = 0; attempt < 2; ++attempt) {
    while (hi - lo > 1) {
      const int32_t mid = lo + (hi - lo) / 2;
      if (reached(mid))
        hi = mid;
      else
        lo = mid;
    }
    if (reached(hi)) {
      r.reached = true;
      r.iteration = hi;
      return r;
    }
    // The printed values misled: search the rest of the run.
    lo = hi;
    hi = full.iterations;
  }
  return r;
}

// ---- Report ----

void printpasses(const TulmRun& r) {
  const solve::DataPasses& p = r.passes;
  std::printf(
      "  TULM passes over the data: %lld = start %lld + gradient %lld + gradient with new weights"
      " %lld + restart Q %lld + line model %lld + trial points %lld + ending %lld",
      static_cast<long long>(p.total()), static_cast<long long>(p.start),
      static_cast<long long>(p.gradient), static_cast<long long>(p.reweight),
      static_cast<long long>(p.restart), static_cast<long long>(p.line),
      static_cast<long long>(p.trial), static_cast<long long>(p.ending));
  if (p.diagnostic) std::printf(" + diagnostic %lld", static_cast<long long>(p.diagnostic));
  std::printf("\n");
}

// The wall-clock times of one solver setting, per thread count, over the timing rounds.
struct ThreadTimes {
  int threads = 1;
  std::vector<double> full;  // runs to convergence
  std::vector<double> near;  // runs stopped within kNearRel of the best Q
};

struct Summary {
  std::string name;       // problem and settings
  int64_t values = 0;     // data values
  double gap = 0.0;       // (TULM Q - ALS Q) / ALS Q
  double alsfull = 0.0;   // ALS to its convergence, median seconds
  double alsnear = -1.0;  // ALS to within kNearRel of the best Q (-1: never)
  bool nearreached = false;
  std::vector<int> threads;
  std::vector<double> full, near;  // TULM medians per thread count
  bool identical = true;           // every thread count wrote the same log, lines and factors
  bool ok = false;
};

// The first time the reference solver's Q is at or below target, from its trace; -1 if never.
double alstime(const AlsTrace& trace, double target) {
  for (std::size_t k = 0; k < trace.q.size(); ++k)
    if (trace.q[k] <= target) return trace.seconds[k];
  return -1.0;
}

Summary runproblem(const ProblemDef& def, const fs::path& root, bool blockprec, bool rotprec,
                   const std::vector<int>& threads) {
  Summary sum;
  sum.name = std::string(def.name) + (rotprec ? " Rotprecond" : blockprec ? " blockprec" : "");
  Problem pr = generate(def);
  pr.blockprec = blockprec;
  pr.rotprec = rotprec;
  sum.values = static_cast<int64_t>(pr.x.size());
  const fs::path dir = root / (std::string(def.name) + (blockprec ? "_blockprec" : "") +
                               (rotprec ? "_rotprecond" : ""));
  fs::remove_all(dir);
  fs::create_directories(dir);
  writefiles(pr, dir);
  const int32_t nI = def.rows, nJ = def.cols, nP = def.factors;
  std::printf(
      "\n== %s: %d x %d values, rank %d, %d free elements (EM -12, C1 per value, C3 = %.1f)%s\n",
      def.name, nI, nJ, nP, (nI + nJ) * nP, static_cast<double>(kC3),
      rotprec     ? ", rotational preconditioning (Rotprecond)"
      : blockprec ? ", row blocks coupled in the preconditioner"
                  : ", default settings");
  std::fflush(stdout);

  // The reference solver, timed here and in each later round.
  const double qstart = weightedq(pr.d, pr.a0, pr.b0);
  std::vector<AlsTrace> traces;
  AlsResult als;
  auto timeals = [&] {
    traces.emplace_back();
    als = weightedals(pr.d, pr.a0, pr.b0, kAlsRelTol, kAlsMaxSweeps, &traces.back());
  };
  timeals();

  // The run of the script to convergence on one thread.
  const TulmRun full = runtulm(pr, dir, "fit", std::nullopt);
  if (full.status != 0) {
    std::printf("  TULM run ended with exit status %d; its last screen lines:\n", full.status);
    const std::string& sc = full.screen;
    std::printf("%s\n", sc.substr(sc.size() > 3000 ? sc.size() - 3000 : 0).c_str());
    return sum;
  }
  std::vector<double> a, b;
  splitfactors(pr, full.ff, a, b);
  const double qff = weightedq(pr.d, a, b);
  const std::vector<double> fa = readvalues(dir / "fitted_a.txt");
  const std::vector<double> fb = readvalues(dir / "fitted_b.txt");
  const double qfiles =
      fa.size() == a.size() && fb.size() == b.size() ? weightedq(pr.d, fa, fb) : -1.0;

  // The same run with the step diagnostics (not timed) gives Q after every iteration.
  const TulmRun diag = runtulm(pr, dir, "diagnostics", std::nullopt, -4);
  const bool samediag = diag.status == 0 && diag.iterations == full.iterations && diag.q == full.q;

  // The iteration at which TULM is within kNearRel of the best Q either solver found. The
  // iterations are the same on any number of threads, so one search serves them all.
  const double best = std::min(als.q, full.q);
  const double target = best * (1.0 + kNearRel);
  StoppedRuns runs(pr, dir, full);
  const Reach reach = timetoreach(runs, full, diag.qafter, target);
  sum.nearreached = reach.reached;

  std::vector<ThreadTimes> times;
  for (int t : threads) times.push_back({t, {}, {}});
  for (int k = 0; k < kTimings; ++k) {
    if (k > 0) timeals();
    for (ThreadTimes& tt : times) {
      const TulmRun again =
          k == 0 && tt.threads == 1 ? full : runtulm(pr, dir, "fit", std::nullopt, 1, tt.threads);
      tt.full.push_back(again.wall);
      // Same input, same bits: the log, the iteration lines and the written factors.
      if (again.status != 0 || again.log != full.log || again.lines != full.lines ||
          again.fitted != full.fitted || again.q != full.q)
        sum.identical = false;
      if (reach.reached && reach.iteration < full.iterations) {
        tt.near.push_back(runtulm(pr, dir, "stop_" + std::to_string(reach.iteration),
                                  reach.iteration, 1, tt.threads)
                              .wall);
      } else if (reach.reached) {
        tt.near.push_back(again.wall);
      }
    }
  }
  std::vector<double> alsfull, alsnear;
  for (const AlsTrace& tr : traces) {
    alsfull.push_back(tr.seconds.empty() ? 0.0 : tr.seconds.back());
    alsnear.push_back(alstime(tr, target));
  }
  sum.alsfull = median(alsfull);
  sum.alsnear = alstime(traces.front(), target) < 0.0 ? -1.0 : median(alsnear);

  // The table.
  std::printf("  %-40s %6s %7s %19s %8s\n", "", "iter", "passes", "final Q", "wall s");
  char label[80];
  std::snprintf(label, sizeof label, "ALS, sweeps to rel. decrease < %.0e", kAlsRelTol);
  std::printf("  %-40s %6d %7d %19.9f %8.3f\n", label, als.sweeps, 3 * als.sweeps, als.q,
              sum.alsfull);
  if (sum.alsnear >= 0.0) {
    std::snprintf(label, sizeof label, "ALS, to within %.0e of the best Q", kNearRel);
    std::printf("  %-40s %6s %7s %19s %8.3f\n", label, "", "", "", sum.alsnear);
  }
  for (const ThreadTimes& tt : times) {
    sum.threads.push_back(tt.threads);
    sum.full.push_back(median(tt.full));
    sum.near.push_back(reach.reached ? median(tt.near) : -1.0);
    std::snprintf(label, sizeof label, "TULM, %d thread%s, run to convergence", tt.threads,
                  tt.threads == 1 ? "" : "s");
    std::printf("  %-40s %6d %7lld %19.9f %8.3f\n", label, full.iterations,
                static_cast<long long>(full.passes.total()), full.q, sum.full.back());
    std::snprintf(label, sizeof label, "TULM, %d thread%s, stopped within %.0e", tt.threads,
                  tt.threads == 1 ? "" : "s", kNearRel);
    if (reach.reached) {
      const TulmRun& run = reach.iteration >= full.iterations ? full : runs.at(reach.iteration);
      std::printf("  %-40s %6d %7lld %19.9f %8.3f\n", label, reach.iteration,
                  static_cast<long long>(run.passes.total()), run.q, sum.near.back());
    } else {
      std::printf("  %-40s never: TULM's final Q is %.3e relative above %.9f\n", label,
                  (full.q - target) / target, target);
    }
  }
  std::printf(
      "  (wall-clock seconds of whole runs, script and model build included; ALS and TULM take"
      " turns, the median of %d rounds)\n",
      kTimings);

  // Where the work goes, and the checks that both fit the same Q.
  std::printf("  Q at the start %.6f; TULM's final Q - ALS's: %+.3e relative; ALS %s\n", qstart,
              (full.q - als.q) / als.q, als.converged ? "converged" : "stopped at its sweep limit");
  std::printf(
      "  TULM, 1 thread: iteration %.3f s of %.3f s wall (run history); %.2f passes per"
      " iteration, %.2f trial points per step, %lld restarts\n",
      full.iterall, full.wall, static_cast<double>(full.passes.total()) / full.iterations,
      static_cast<double>(full.passes.trial) / full.iterations,
      static_cast<long long>(full.passes.reweight));
  printpasses(full);
  std::printf("  TULM levels:");
  int32_t from = 1;
  int level = 1;
  for (const LevelEnd& e : full.levelends) {
    std::printf(" %d: %d-%d (%s);", level++, from, e.iteration, e.how);
    from = e.iteration + 1;
  }
  const bool converged = full.screen.find("convergence achieved") != std::string::npos;
  std::printf(" %d: %d-%d (%s)\n", level, from, full.iterations,
              converged ? "converged" : "ended without convergence");
  std::printf(
      "  Same problem in both: %lld data values or coefficients differ from the generated"
      " ones; weights agree to %.1e relative\n",
      static_cast<long long>(full.datamismatch), full.weightdiff);
  const double smallest = *std::min_element(full.ff.begin(), full.ff.end());
  const auto zeros = std::count(full.ff.begin(), full.ff.end(), 0.0);
  std::printf(
      "  Q recomputed from TULM's factors: %.9f in memory, %.9f from the written files;"
      " smallest element %.3g, %lld at 0\n",
      qff, qfiles, smallest, static_cast<long long>(zeros));
  std::printf(
      "  %zu stopped runs, %d of them with iteration lines that differ from the full run's;"
      " the run with step diagnostics %s\n",
      runs.count(), runs.differing(),
      samediag ? "ended as the full run" : "ended differently from the full run");
  std::printf("  Logs, iteration lines and written factors of every thread count: %s\n",
              sum.identical ? "identical" : "DIFFERENT");
  std::fflush(stdout);

  sum.gap = (full.q - als.q) / als.q;
  sum.ok = full.datamismatch == 0 && runs.differing() == 0 && samediag && smallest >= 0.0 &&
           sum.identical;
  return sum;
}

// ---- Peak memory of a large fit ----

// The peak resident size in MiB of tulm running the script name.ini in dir with the given
// threads, measured as a child process; -1 when it could not run.
double peakmemory(const fs::path& binary, const fs::path& dir, const std::string& name,
                  int threads) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TULM_THREADS=", 13) != 0) env.emplace_back(*e);
  env.push_back("TULM_THREADS=" + std::to_string(threads));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = fs::absolute(binary).string(), arg = name;
  char* argv[] = {bin.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (dir / (name + "_" + std::to_string(threads) + ".screen")).string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const fs::path home = fs::current_path();
  fs::current_path(dir);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data());
  fs::current_path(home);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1.0;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1.0;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

struct MemorySummary {
  double serial = -1.0, threaded = -1.0;
  int threads = 4;
};

MemorySummary memoryrun(const fs::path& binary, const fs::path& root) {
  constexpr ProblemDef def{"p20000x200r8", 20000, 200, 8, 20240616};
  constexpr int32_t kStop = 20;
  MemorySummary m;
  std::printf("\n== Peak memory: %d x %d values (%d million), rank %d, %d iterations\n", def.rows,
              def.cols, def.rows * def.cols / 1000000, def.factors, kStop);
  std::fflush(stdout);
  const Problem pr = generate(def);
  const fs::path dir = root / def.name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  writefiles(pr, dir);
  std::ofstream(dir / "fit.ini") << script(pr, kStop, 1);
  m.serial = peakmemory(binary, dir, "fit", 1);
  m.threaded = peakmemory(binary, dir, "fit", m.threads);
  std::printf("  peak resident size: 1 thread %.0f MiB, %d threads %.0f MiB (%.3f x)\n", m.serial,
              m.threads, m.threaded, m.threaded / m.serial);
  return m;
}

}  // namespace
}  // namespace tulm::bench

int main(int argc, char** argv) {
  using tulm::bench::Summary;
  bool keep = false;
  bool blockprec = false;
  bool prepare = false;
  bool memory = true;
  std::vector<int> threads = {1, 2, 4};
  std::string dirarg, only, settings = "both";
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--keep") {
      keep = true;
    } else if (arg.rfind("--dir=", 0) == 0) {
      dirarg = arg.substr(6);
    } else if (arg == "--prepare") {
      prepare = true;
    } else if (arg == "--blockprec") {
      blockprec = true;
      settings = "default";
    } else if (arg == "--no-memory") {
      memory = false;
    } else if (arg.rfind("--settings=", 0) == 0) {
      settings = arg.substr(11);
    } else if (arg.rfind("--threads=", 0) == 0) {
      threads.clear();
      std::stringstream list(arg.substr(10));
      std::string item;
      while (std::getline(list, item, ',')) threads.push_back(std::max(1, std::atoi(item.c_str())));
      if (std::find(threads.begin(), threads.end(), 1) == threads.end())
        threads.insert(threads.begin(), 1);
    } else if (arg.rfind("--only=", 0) == 0) {
      only = arg.substr(7);
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--dir=FOLDER | --keep] [--only=NAME] [--threads=1,2,4]"
          " [--settings=default|rotprecond|both] [--blockprec] [--no-memory | --only=memory]"
          " [--prepare]\n",
          argv[0]);
      return 2;
    }
  }
  fs::path root;
  if (dirarg.empty()) {
    std::string templ = (fs::temp_directory_path() / "tulm_fit_bench.XXXXXX").string();
    if (!mkdtemp(templ.data())) {
      std::perror("mkdtemp");
      return 2;
    }
    root = templ;
  } else {
    root = fs::absolute(dirarg);
    fs::create_directories(root);
  }
  if (prepare) {
    // Only the files and the scripts of the problems, for runs of tulm by hand.
    for (const tulm::bench::ProblemDef& def : tulm::bench::kProblems) {
      if (!only.empty() && only != def.name) continue;
      const fs::path dir = root / def.name;
      fs::create_directories(dir);
      const tulm::bench::Problem pr = tulm::bench::generate(def);
      tulm::bench::writefiles(pr, dir);
      std::ofstream(dir / "fit.ini") << tulm::bench::script(pr, std::nullopt, 1);
      for (int32_t n : {50, 200})
        std::ofstream(dir / ("stop_" + std::to_string(n) + ".ini"))
            << tulm::bench::script(pr, n, 1);
      std::printf("%s\n", dir.c_str());
    }
    return 0;
  }
  std::printf("Whole fits of generated non-negative bilinear problems, scratch folder %s\n",
              root.c_str());
  tulm::bench::passratios();
  std::vector<Summary> sums;
  for (const tulm::bench::ProblemDef& def : tulm::bench::kProblems) {
    if (!only.empty() && only != def.name) continue;
    if (settings != "rotprecond")
      sums.push_back(tulm::bench::runproblem(def, root, blockprec, false, threads));
    if (settings != "default")
      sums.push_back(tulm::bench::runproblem(def, root, false, true, threads));
  }
  tulm::bench::MemorySummary mem;
  if (memory && (only.empty() || only == "memory"))
    mem = tulm::bench::memoryrun(fs::path(argv[0]).parent_path() / "tulm", root);

  std::printf("\nSummary (wall-clock seconds, medians; ratios to the ALS solver beside them):\n");
  std::printf("  %-26s %7s %10s %8s %8s %10s %8s %8s\n", "problem", "threads", "to conv.", "/ALS",
              "speed-up", "to 1e-5", "/ALS", "speed-up");
  bool ok = true;
  for (const Summary& s : sums) {
    std::printf("  %-26s %7s %10.3f %8s %8s %10s %8s %8s\n", s.name.c_str(), "ALS", s.alsfull, "",
                "", s.alsnear < 0 ? "never" : std::to_string(s.alsnear).substr(0, 6).c_str(), "",
                "");
    for (std::size_t k = 0; k < s.threads.size(); ++k) {
      char near[32] = "never", nearratio[32] = "", nearspeed[32] = "";
      if (s.near[k] >= 0.0) {
        std::snprintf(near, sizeof near, "%.3f", s.near[k]);
        if (s.alsnear > 0.0)
          std::snprintf(nearratio, sizeof nearratio, "%.2f", s.near[k] / s.alsnear);
        std::snprintf(nearspeed, sizeof nearspeed, "%.2f", s.near[0] / s.near[k]);
      }
      std::printf("  %-26s %7d %10.3f %8.2f %8.2f %10s %8s %8s\n", "", s.threads[k], s.full[k],
                  s.full[k] / s.alsfull, s.full[0] / s.full[k], near, nearratio, nearspeed);
    }
    ok = ok && s.ok;
  }
  std::printf("\nTargets:\n");
  for (const Summary& s : sums) {
    const bool rot = s.name.find("Rotprecond") != std::string::npos;
    for (std::size_t k = 0; k < s.threads.size(); ++k) {
      if (!rot && s.threads[k] == 2)
        std::printf("  %-26s 2 threads to convergence / ALS to convergence: %.2f (target <= 0.8)\n",
                    s.name.c_str(), s.full[k] / s.alsfull);
      if (rot && s.near[k] >= 0.0 && s.alsnear > 0.0)
        std::printf(
            "  %-26s %d thread%s to 1e-5 of the best Q / ALS to the same: %.2f (target < 1)\n",
            s.name.c_str(), s.threads[k], s.threads[k] == 1 ? "" : "s", s.near[k] / s.alsnear);
      if (!rot && s.values >= 1000000 && s.threads[k] > 1)
        std::printf("  %-26s speed-up on %d threads to convergence: %.2f (target %s)\n",
                    s.name.c_str(), s.threads[k], s.full[0] / s.full[k],
                    s.threads[k] == 2   ? ">= 1.8"
                    : s.threads[k] == 4 ? ">= 3.2"
                                        : "-");
    }
    std::printf("  %-26s logs, iteration lines and factors the same on every thread count: %s\n",
                s.name.c_str(), s.identical ? "yes" : "NO");
  }
  if (mem.serial > 0.0)
    std::printf("  peak memory of the 4-million-value fit, %d threads / 1: %.3f (target <= 1.2)\n",
                mem.threads, mem.threaded / mem.serial);
  if (!keep && dirarg.empty()) fs::remove_all(root);
  if (!ok)
    std::printf(
        "A run did not fit the generated problem, a stopped run departed from the full run, or"
        " a thread count changed a result.\n");
  return ok ? 0 : 1;
}
