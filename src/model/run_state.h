// The numerical state of a run: index-space sizes, run parameters with their defaults, the
// per-level tables, the work arrays over data values and factor elements, the index arrays of the
// model. Arrays keep their natural lower bounds (factor values run from
// -numfc to numff2, data values from 1 to datadim, SE arrays from numfse1 to numff2).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "support/bounded.h"

namespace tulm::support {
class Console;
}

namespace tulm::model {

template <typename T>
using Bounded = support::Bounded<T>;

// Element keys (fftype): how a factor element may move in the fit.
enum ElementKey : int32_t {
  keyFree = 1,         // no limits ("nolimits")
  keyLowLimit = 0,     // a lower limit ("lolimit")
  keyBothLimits = -1,  // a lower and an upper limit ("lohilimits")
  keyLocked = -5,      // fixed at its value ("locked")
  keyMasked = -6,      // fixed at zero ("masked")
};
// Locked and masked elements do not move and take no part in the preconditioner's couplings.
inline bool fixedkey(int32_t key) {
  return key == keyLocked || key == keyMasked;
}
// Unimodality and monotonicity profiles, one per error-model code -31..-299 (index code + 300).
inline constexpr int32_t kUnimodalProfiles = 269;
// Tables indexed by the convergence level 1..3.
template <typename T>
using LevelTable = support::FixedBounded<T, 1, 3>;

struct RunState {
  // ---- Index spaces (set after the definitions section, fixed afterwards) ----
  int32_t datadim = 0;          // data values 1..datadim
  int32_t data1dim = 0;         // main data values 1..data1dim
  int32_t data2dim = 0;         // auxiliary equations data1dim+1..datadim
  int32_t numfc = 0;            // constant factor elements -numfc..-1
  int32_t numffr = 0;           // free factor elements 1..numffr
  int32_t numfse1 = 0;          // first SE factor element
  int32_t numff2 = 0;           // last SE factor element
  bool subexpressions = false;  // numffr < numfse1 <= numff2: the model has SE factor elements

  // ---- Arrays over data values ----
  Bounded<float> aa;                       // 1..datadim: data values x
  Bounded<float> stddevt;                  // 1..datadim: error-model coefficient C1
  Bounded<float> stddevu;                  // 1..datadim: C2
  Bounded<float> stddevv;                  // 1..datadim: C3
  Bounded<int32_t> errormodels;            // 1..datadim: error-model codes
  Bounded<double> aux1, aux2, aux3, aux4;  // data1dim+1..datadim: state of pulling equations
  Bounded<double> ee;                      // 1..datadim: weight in force
  Bounded<double> resi;                    // 1..datadim: residual
  Bounded<float> aastddev;                 // 1..datadim: last standard deviation
  Bounded<float> robustposi;               // 1..data1dim: outlier distance of positive residuals
  Bounded<float> robustnega;               // 1..data1dim: outlier distance of negative residuals

  // ---- Index arrays of the model (filled by modelbuild) ----
  Bounded<int32_t> equf;        // 1..datadim: term-count position of the equation, 0 if none
  Bounded<int32_t> equs;        // 1..datadim: unexpanded size of that equation
  Bounded<int32_t> equf3;       // numfse1..numff2: term-count position, -1 when passive
  Bounded<int32_t> equff3;      // numfse1..numff2: position of the last term code, -1 when passive
  Bounded<int32_t> equs3;       // numfse1..numff2: unexpanded size, 0 when passive
  Bounded<int32_t> seusecount;  // numfse1..numff2: references to each SE factor element
  Bounded<int32_t> jaco30s;     // numfse1..numff2: offset of the SE element's block in jaco
  Bounded<int32_t> ffusecnt;    // -numfc..numff2: references to each factor element
  int32_t maxequsize = 0;       // largest expanded size of any equation
  int32_t nestedse = 0;         // 1 when an SE equation references another SE factor element
  Bounded<double> jaco;         // 0..maxequsize + sum of equs3: the SE elements' derivative
                                //   blocks, from maxequsize on (jaco30s)

  // ---- Arrays over factor elements ----
  Bounded<double> separam;   // numfse1..numff2: parameter of the special SE functions
  Bounded<double> ff;        // -numfc..numff2: factor values
  Bounded<double> ffscr;     // -numfc..numff2: the script's copy of ff
  Bounded<double> fii2i;     // 1..numffr: preconditioner diagonal in use
  Bounded<double> fii2inew;  // 1..numffr: diagonal being accumulated
  Bounded<double> ffstep;    // 1..numff2: step direction
  Bounded<double> gradnew;   // 1..numff2: gradient of Q
  Bounded<int32_t> ffprecc;  // 1..numffr: preconditioning class
  Bounded<double> ffslow;    // 1..numffr: per-element step scaling
  Bounded<int32_t> ffcut;    // 1..numffr: step-cut marks
  Bounded<int32_t> fftype;   // 1..numff2: key: 1 free, 0 lower limit, -1 both, -5 locked, -6 masked
  Bounded<float> fflow;      // 1..numff2: lower limits
  Bounded<float> ffhigh;     // 1..numff2: upper limits
  Bounded<float> qhistory;   // 0..: Q per iteration (see growqhistory)

  // ---- Run parameters ----
  int32_t monitor = -3;    // amount of progress output and print period
  int32_t robust = 1;      // robust down-weighting on (1) or off
  float robustpos = 4.0f;  // default outlier distances
  float robustneg = 4.0f;
  float stabilizer = 0.01f;           // preconditioner stabiliser
  float reweightf1 = 1.0f;            // damping of weight changes ("rewgrate")
  float reweightf2 = 0.0f;            // 1 - reweightf1
  float missingdatalimit = -7.7e17f;  // main data values below it are missing
  float unimodtoler = 0.05f;          // tolerance of unimodality equations
  int32_t undersamplemode = 1;        // undersampling test mode
  float undersamplelimit1 = -0.5f;    // undersampling band
  float undersamplelimit2 = 0.5f;
  int32_t repeat = 1;       // number of the current task
  int32_t repeats = 1;      // number of tasks to run
  double qlast = 1.0;       // total Q
  double qmain = 1.0;       // Q over the main data values
  double trueqlast = 1.0;   // main-data Q without down-weighting
  double gg2limit = -1.0;   // restart when gg2 falls below it
  double lowqlimit = -1.0;  // band for the limited Q
  double highqlimit = 1e40;
  double gradtoinf = 0.5;   // Hessian/Jacobian output parameter
  double stepadjust = 1.0;  // step control
  double stepcutmin = 0.6;
  double stepcutmax = 1.07;
  int32_t cgresmin = 10;  // conjugate-gradient reset bounds
  int32_t cgresmax = 80;
  support::FixedBounded<int32_t, 1, 4> cgresfactors{1, 1, 2, 1};
  LevelTable<float> chi2test{0.1f, 0.01f, 0.001f};
  LevelTable<float> levelantidipchange{1.0f, 0.5f, 0.25f};
  LevelTable<float> levelcancelbreaks{0.95f, 0.95f, 0.95f};
  LevelTable<float> levelstabil{10.0f, 30.0f, 120.0f};
  LevelTable<float> levelstiff{0.1f, 0.01f, 0.0001f};
  LevelTable<float> levelstiffmax{0.01f, 0.0001f, 1e-6f};
  LevelTable<float> levelunimoddefdamp{0.4f, 0.6f, 0.8f};
  LevelTable<int32_t> levelundersampleind{0, 0, 0};
  LevelTable<int32_t> max_cumul_cnt{300, 600, 1000};
  int32_t maxmaxitecnt = 1000;  // the largest entry of max_cumul_cnt; sizes qhistory
  LevelTable<int32_t> ministep_count{10, 30, 50};
  LevelTable<float> normconvcoeff{10.0f, 2.0f, 1.0f};
  LevelTable<float> gg2convtest{0.0f, 0.0f, 0.0f};  // gradient-norm convergence limit, 0: off
  // Anti-dip window widths per error-model code -999..-991.
  support::FixedBounded<int32_t, -999, -991> dipwid1 =
      support::FixedBounded<int32_t, -999, -991>::filled(3);
  support::FixedBounded<int32_t, -999, -991> dipwid2 =
      support::FixedBounded<int32_t, -999, -991>::filled(6);
  // General tuning parameters, held as the single-precision values widened to double.
  support::FixedBounded<double, 1, 20> sysparam{
      double(0.45f), double(0.4f), double(0.3f),  double(0.003f), double(0.002f), double(0.001f),
      0.0,           double(0.5f), double(0.6f),  double(0.01f),  double(0.005f), double(0.003f),
      0.0,           2.0,          double(0.02f), double(0.1f),   double(0.5f),   0.0,
      0.0,           0.0};
  double ccc = 0.5;  // factor of error model -10

  // ---- Settings and results that start at 0 ----
  int32_t precondmode = 0;      // preconditioner kind
  int32_t precequsizmax = 0;    // largest equation size taken into the packed preconditioner
  int32_t goodstart = 0;        // warm-up iterations declared by the script
  int32_t lastqlimit = 0;       // data values 1..lastqlimit form the limited Q
  double limitedq = 0.0;        // Q over data values 1..lastqlimit
  int32_t bdlneg = 0;           // negative main data values are below a detection limit
  int32_t testing = 0;          // testing mode
  int32_t itecnt = 0;           // iteration counter of the current task
  int32_t itefinalcnt = 0;      // current run of small decreases of Q
  int32_t limscnt = 0;          // convergence level
  int32_t endtype = 0;          // why the task ended ("endingnow")
  int32_t ending = 0;           // set by the task-ending test
  int32_t newlevel = 0;         // the level just entered, seen by the callback section
  int32_t outliercountpos = 0;  // outliers found in the final pass
  int32_t outliercountneg = 0;
  double gg2 = 0.0;          // squared gradient norm in the preconditioner metric
  float cancelindex = 0.0f;  // self-cancellation index

  // ---- Fit iteration state ----
  int32_t itelevelcnt = 0;   // iterations done in the current level
  int32_t newlims = 0;       // a level was just entered
  int32_t newstdd = 0;       // error-model update mode of the iteration
  int32_t badnormcount = 0;  // bad-normalisation events in the current restart cycle
  double cumulsum = 0.0;     // sums behind cancelindex
  double cumulasum = 0.0;
  float cancelbreak = 0.0f;    // self-cancellation limit of the level
  float antidipchange = 0.0f;  // anti-dip step of the level
  int32_t undersampleind = 0;  // undersampling divisor of the level

  // ---- Error-model settings of the pass and the steering equations ----
  int32_t dorob = 0;           // robust down-weighting in this pass
  int32_t dooutcount = 0;      // count outliers in this pass
  float unimoddefdamp = 0.0f;  // damping of satisfied unimodality equations of the level
  // Per unimodality or monotonicity profile (error-model code + 300): the largest factor value
  // and its factor index in the previous pass (...1) and in the current pass (...2).
  support::FixedBounded<float, 1, kUnimodalProfiles> unimodmxval1{};
  support::FixedBounded<int32_t, 1, kUnimodalProfiles> unimodmxloc1{};
  support::FixedBounded<float, 1, kUnimodalProfiles> unimodmxval2{};
  support::FixedBounded<int32_t, 1, kUnimodalProfiles> unimodmxloc2{};
  // Task and iteration whose header line of the target-equation listing was written last.
  int32_t em23listrepeat = -1;
  int32_t em23listitecnt = -1;

  // ---- Jacobian and Hessian output, set by the script ----
  int32_t dojaco = 0;        // file number of the Jacobian file; 0 or less: none
  int32_t dohess = 0;        // file number of the Hessian file; 0 or less: none
  int32_t truehess = 0;      // Hessian mode
  int32_t hesspackloc = 0;   // folding start of the Hessian rows
  int32_t hesspackwid = 0;   // folding width
  int32_t lasthdatadim = 0;  // last data value taken into the Hessian, 0: all

  // Copy requests registered by the script's Bcopying and applied after every step of the fit:
  // a request is free while its destination count is 0.
  struct CopyRequest {
    int32_t deststart = 0;  // destination start position (factor index)
    int32_t destcount = 0;  // destination element count
    int32_t srcstart = 0;   // source start position
    int32_t srccount = 0;   // source element count
    int32_t srctype = 0;    // source access type (26: the damping factors, else factor values)
  };
  static constexpr int32_t kCopyRequests = 100;
  std::array<CopyRequest, kCopyRequests> copyreqlist{};

  // Test values stored by the script (Testdata): 100 values in each of 10 rows.
  std::array<std::array<double, 101>, 11> testdata{};

  // ---- Run driver ----
  int32_t userbreak = 0;      // the break file changed since the last check
  int32_t linenumber = 0;     // last line read from the script file
  int32_t inclinenumber = 0;  // last line read from the include library; 0 while reading the script
};

// The entries of sysparam by their roles (level is the convergence level 1..3).
// Step factor of a target equation (error model -23).
inline double targetstep(const RunState& s, int32_t level) {
  return s.sysparam[level];
}
// Relative tolerance of a target equation.
inline double targettolerance(const RunState& s, int32_t level) {
  return s.sysparam[3 + level];
}
// The diagnostic switch: kListTargets or kListRotation write their listings to the log.
inline int32_t diagnosticswitch(const RunState& s) {
  return static_cast<int32_t>(std::lround(s.sysparam[7]));
}
inline constexpr int32_t kListRotation = 14;
inline constexpr int32_t kListTargets = 23;
// Step factors of a pulling equation to a target (error model -22) once the target is reached,
// and before that.
inline double pullreachedstep(const RunState& s) {
  return s.sysparam[8];
}
inline double pullstep(const RunState& s) {
  return s.sysparam[9];
}
// Tolerance of a pulling equation to a target.
inline double pulltolerance(const RunState& s, int32_t level) {
  return s.sysparam[9 + level];
}
// Extra restarts of the conjugate-gradient recursion.
inline bool extrarestarts(const RunState& s) {
  return s.sysparam[13] > 0.5;
}
// Gain cap, size threshold, sign-conflict mix and lag factor of the rotation step.
inline double rotationgaincap(const RunState& s) {
  return s.sysparam[14];
}
inline double rotationthreshold(const RunState& s) {
  return s.sysparam[15];
}
inline double rotationmix(const RunState& s) {
  return s.sysparam[17];
}
inline double rotationlag(const RunState& s) {
  return s.sysparam[18];
}
// Lower bound of the damping factor used when a rotation is added to the step.
inline double rotationdampingfloor(const RunState& s) {
  return s.sysparam[16];
}
// Key length of the seeding of the random sequences.
inline double randomkeylength(const RunState& s) {
  return s.sysparam[19];
}

// Allocates every work array with its bounds from the index spaces and gives the initial values
// (aa -999.9, ff 0, ffprecc 0, ffusecnt 0, fflow 0, ffhigh 999.999, fftype 1, separam 0,
// jaco30s -50000000, seusecount 0; all other arrays 0). Arrays allocated before are replaced.
// A failed allocation writes its message and ends the run.
void allocme(support::Console& console, RunState& state);

// The sizes of the index spaces, as the definitions of the script give them.
struct IndexSizes {
  int64_t main = 0;      // main data values
  int64_t aux = 0;       // auxiliary equations
  int64_t constant = 0;  // constant factor elements
  int64_t free = 0;      // free factor elements
  int64_t se = 0;        // subexpression factor elements
};
// The bytes the work arrays of allocme take for these sizes (the model table, the equation
// buffers and the preconditioner matrix, which the equations decide, are not counted).
int64_t workbytes(const IndexSizes& n);

// Makes qhistory cover the iteration numbers 0..maxmaxitecnt+1 that a task can reach, up to the
// default limit of 1000 iterations; beyond that a task grows it as its iterations are made (the
// second form, called with the iteration about to be stored), so that a large iteration budget
// costs memory only for the iterations made. Values already held are kept; it never shrinks.
void growqhistory(RunState& state);
void growqhistory(RunState& state, int64_t upto);

}  // namespace tulm::model
