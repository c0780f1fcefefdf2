/*
 * Checks how what is known of a medium becomes a record of the inventory, and how such records are
 * kept for each drive. mediumRecordOf works from a look at the disc, writtenRecordOf from the
 * state before a write together with the blocks the tool counted. Sizes go in as blocks of 2048
 * bytes and come out as bytes, with -1 for unknown throughout. The last test uses the one
 * inventory shared by the whole process and therefore clears it before and after.
 */
#include "queues/DriveInventory.h"

#include <gtest/gtest.h>

// The id is the text between "Key: " and the next ", ", in the case it was stored in. If it is
// empty, the record must say that there is none.
TEST(DriveInventory, TheUserIdOfWriteProtection) {
  struct Case {
    const char* preparer;
    const char* id;
  } cases[] = {
      {"Key: alice, ardentis 2.6.5b", "alice"},
      {"KEY: ALICE, ARDENTIS 2.6.5B", "ALICE"},  // mkisofs may store it upper-cased
      {"Key: , ardentis", ""},
      {"Key: alice", ""},  // no ", ": no user ID
      {"GENISOIMAGE ISO 9660/HFS FILESYSTEM CREATOR", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preparer);
    EXPECT_EQ(userIdOfPreparer(c.preparer), c.id);
    MediumInfo m;
    m.blank = 0;
    m.preparer = c.preparer;
    MediumRecord r = mediumRecordOf(m, true, 0);
    EXPECT_EQ(r.hasUserId, *c.id != '\0');
    EXPECT_EQ(r.userId, c.id);
  }
}

TEST(DriveInventory, StatesAndSizes) {
  struct Case {
    const char* what;
    int blank;
    const char* discStatus;
    long long capacity, used;  // blocks, -1 unknown
    const char* status;
    long long freeBlocks;  // -1 unknown
  } cases[] = {
      {"a blank CD", 1, "", 359846, -1, "blank", 359846},
      {"a CD with data", 0, "", 359846, 17095, "written", 359846 - 17095},
      {"a closed DVD", 0, "complete", -1, 2185872, "closed", 0},
      {"an appendable DVD", 0, "appendable", 2295104, 2237440, "appendable", 57664},
      {"a disc blanked after a look saw data", 1, "complete", 2295104, 2000000, "blank", 2295104},
      {"nothing known", -1, "", -1, -1, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MediumInfo m;
    m.blank = c.blank;
    m.discStatus = c.discStatus;
    m.capacityBlocks = c.capacity;
    m.usedBlocks = c.used;
    MediumRecord r = mediumRecordOf(m, true, 4);
    EXPECT_EQ(r.status, c.status);
    // The unknown -1 must pass through as it is and not become -2048.
    EXPECT_EQ(r.freeBytes, c.freeBlocks < 0 ? -1 : c.freeBlocks * 2048);
    EXPECT_EQ(r.kind, "CD-R");
    EXPECT_EQ(r.jobId, 4);
    EXPECT_GT(r.seenAt, 0);
  }
  MediumRecord empty = mediumRecordOf(MediumInfo(), false, 0);
  EXPECT_FALSE(empty.present);
  EXPECT_EQ(empty.kind, "");
}

// Used is the total less the remaining blocks: 359847 - 300000 = 59847. Free is counted from the
// capacity, not the total: 359846 - 59847 = 299999 blocks.
TEST(DriveInventory, AfterWritingTheBlocksLeftCount) {
  MediumInfo m;
  m.blank = 1;
  m.capacityBlocks = 359846;
  m.blocksTotal = 359847;
  m.blocksRemaining = 300000;
  m.preparer = "Key: old, x";
  MediumRecord open = writtenRecordOf(m, false, 9);
  EXPECT_EQ(open.status, "appendable");
  EXPECT_EQ(open.usedBytes, (359847LL - 300000) * 2048);
  EXPECT_EQ(open.freeBytes, (359846LL - 59847) * 2048);
  EXPECT_FALSE(open.hasUserId);  // the new session's is not read back
  MediumRecord closed = writtenRecordOf(m, true, 9);
  EXPECT_EQ(closed.status, "closed");
  EXPECT_EQ(closed.freeBytes, 0);
  // With a total of 0 the subtraction would give a negative size, so used has to be unknown.
  m.blocksTotal = 0;  // the tool said nothing of the blocks
  EXPECT_EQ(writtenRecordOf(m, false, 9).usedBytes, -1);
}

TEST(DriveInventory, RecordsByDrive) {
  inventory().clear();
  EXPECT_FALSE(inventory().at(0).has_value());
  MediumRecord r;
  r.kind = "DVD+RW";
  inventory().record(3, r);
  // Valid drive numbers run from 0 to kMaxWriters - 1. Records just outside that range must be
  // dropped without harm to the one for drive 3.
  inventory().record(-1, r);
  inventory().record(kMaxWriters, r);
  ASSERT_TRUE(inventory().at(3).has_value());
  EXPECT_EQ(inventory().at(3)->kind, "DVD+RW");
  EXPECT_FALSE(inventory().at(kMaxWriters).has_value());
  inventory().clear();
}
