// The format walk on its own: the data edits it hands out, and the control edits it carries out
// on the record, in order.
#include "format/walker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tulm::format {
namespace {

// Notes every action of the walk.
class Recorder final : public RecordControl {
 public:
  std::vector<std::string> log;
  bool literal(std::string_view text) override { return note("'" + std::string(text) + "'"); }
  bool moveRight(int32_t n) override { return note("R" + std::to_string(n)); }
  bool moveLeft(int32_t n) override { return note("L" + std::to_string(n)); }
  bool tab(int32_t column) override { return note("T" + std::to_string(column)); }
  bool nextRecord() override { return note("/"); }
  void fail(std::string why) override { note("fail: " + why); }

 private:
  bool note(std::string what) {
    log.push_back(std::move(what));
    return true;
  }
};

TEST(FormatWalk, EditsCarryWhatTheFormatGivesAndTheModesInForce) {
  auto format = Format::parse("(SP,A,2X,-1P,BZ,F8.3,TL3,I4.2,T9,ES10.3E2,SS,BN,G0)");
  ASSERT_TRUE(format);
  Recorder record;
  FormatWalker walk(*format, 5);
  std::vector<DataEdit> edits;
  while (std::optional<DataEdit> edit = walk.next(record)) edits.push_back(*edit);
  ASSERT_EQ(edits.size(), 5u);
  EXPECT_EQ(record.log, (std::vector<std::string>{"R2", "L3", "T9"}));

  const DataEdit& a = edits[0];
  EXPECT_EQ(a.code, EditCode::A);
  EXPECT_FALSE(a.w || a.d || a.e);
  EXPECT_EQ(a.sign, SignMode::Plus);
  EXPECT_EQ(a.scale, 0);
  const DataEdit& f = edits[1];
  EXPECT_EQ(f.code, EditCode::F);
  EXPECT_EQ(f.w, 8);
  EXPECT_EQ(f.d, 3);
  EXPECT_FALSE(f.e);
  EXPECT_EQ(f.scale, -1);
  EXPECT_EQ(f.blanks, BlankMode::Zero);
  EXPECT_EQ(edits[2].code, EditCode::I);
  EXPECT_EQ(edits[2].d, 2);
  EXPECT_EQ(edits[3].code, EditCode::ES);
  EXPECT_EQ(edits[3].e, 2);
  const DataEdit& g = edits[4];
  EXPECT_EQ(g.code, EditCode::G);
  EXPECT_EQ(g.w, 0);
  EXPECT_EQ(g.d, 0);
  EXPECT_FALSE(g.e);
  EXPECT_EQ(g.sign, SignMode::Suppress);
  EXPECT_EQ(g.blanks, BlankMode::Null);
  EXPECT_EQ(g.scale, -1);
}

// Reversion goes back to the last top-level group and starts a new record only when items are
// left; the descriptors after the last item are carried out up to the next data edit.
TEST(FormatWalk, RevertsToTheLastTopLevelGroupWithANewRecord) {
  auto format = Format::parse("(A,(I2,'x'))");
  ASSERT_TRUE(format);
  Recorder record;
  FormatWalker walk(*format, 4);
  while (std::optional<DataEdit> edit = walk.next(record))
    record.log.push_back(edit->code == EditCode::A ? "A" : "I");
  EXPECT_EQ(record.log,
            (std::vector<std::string>{"A", "I", "'x'", "/", "I", "'x'", "/", "I", "'x'"}));

  auto noData = Format::parse("(2P,'y')");
  Recorder failed;
  FormatWalker none(*noData, 1);
  EXPECT_FALSE(none.next(failed));
  EXPECT_EQ(failed.log,
            (std::vector<std::string>{
                "'y'", "fail: Insufficient data descriptors in format after reversion"}));
}

}  // namespace
}  // namespace tulm::format
