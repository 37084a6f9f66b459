// The cell pool: cells in many blocks stay apart, freed slots are reused,
// and the blocks go back only when no cell is live.
#include "store/cell_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/lock.h"

namespace {

class CellPoolTest : public ::testing::Test {
 protected:
  ~CellPoolTest() override { varstore::platform::lock_delete(lock_); }

  // Gives each cell a value of its own, so that overlapping slots show.
  static void mark(cpvar *cell, int n) {
    cell->info().id = n;
    cell->sets(("value " + std::to_string(n)).c_str());
  }
  static bool marked(cpvar *cell, int n) {
    char text[VAR_TEXT_SIZE];
    cell->gets(text);
    return cell->info().id == n && text == "value " + std::to_string(n);
  }

  varstore::platform::LockHandle lock_ = varstore::platform::lock_create();
  CellShared shared_{lock_};
  CellPool pool_{shared_, lock_};
};

TEST_F(CellPoolTest, CellsAcrossBlocksStayApartAndFreedSlotsAreReused) {
  constexpr int kCells = 20000;  // many growing blocks, the later ones huge-page sized
  std::vector<CellPtr> cells;
  for (int i = 0; i < kCells; ++i) {
    cells.push_back(pool_.make());
    ASSERT_TRUE(cells.back());
    mark(cells.back().get(), i);
  }
  EXPECT_EQ(pool_.live(), static_cast<size_t>(kCells));
  std::vector<cpvar *> freed;
  for (int i = 0; i < kCells; i += 2) {
    freed.push_back(cells[i].get());
    cells[i].reset();
  }
  EXPECT_EQ(pool_.live(), static_cast<size_t>(kCells / 2));
  // The next cells take the freed slots and start out as new cells.
  for (int i = 0; i < kCells; i += 2) {
    cells[i] = pool_.make();
    char text[VAR_TEXT_SIZE];
    cells[i]->gets(text);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(cells[i]->info().id, 0);
    mark(cells[i].get(), i);
  }
  for (cpvar *slot : freed) {
    bool reused = false;
    for (int i = 0; i < kCells && !reused; i += 2) reused = cells[i].get() == slot;
    EXPECT_TRUE(reused);
    if (!reused) break;
  }
  for (int i = 0; i < kCells; ++i) ASSERT_TRUE(marked(cells[i].get(), i)) << i;
}

TEST_F(CellPoolTest, TrimKeepsLiveCellsAndReserveGivesOneBlock) {
  pool_.reserve(5000);
  std::vector<CellPtr> cells;
  for (int i = 0; i < 5000; ++i) cells.push_back(pool_.make());
  // Reserved room is one block: the cells follow each other slot by slot.
  const char *first = reinterpret_cast<const char *>(cells.front().get());
  const ptrdiff_t stride = reinterpret_cast<const char *>(cells[1].get()) - first;
  EXPECT_GE(stride, static_cast<ptrdiff_t>(sizeof(cpvar)));
  for (int i = 0; i < 5000; ++i)
    ASSERT_EQ(reinterpret_cast<const char *>(cells[i].get()), first + i * stride) << i;
  for (int i = 0; i < 5000; ++i) mark(cells[i].get(), i);
  pool_.trim();  // cells are live: nothing goes
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(marked(cells[i].get(), i)) << i;
  cells.clear();
  EXPECT_EQ(pool_.live(), 0u);
  pool_.trim();
  CellPtr again = pool_.make();  // a new block after the trim
  ASSERT_TRUE(again);
  mark(again.get(), 7);
  EXPECT_TRUE(marked(again.get(), 7));
}

}  // namespace
